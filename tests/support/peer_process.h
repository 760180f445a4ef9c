// A real peer (an FTP or HTTP server, a scripted TCP peer) started by a test on
// loopback. The peer prints "PORT <n>" on its first line of standard output once
// it listens; it is stopped (its whole process group) when the object goes, and
// it stops by itself when its standard input closes.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferlo::test {

class PeerProcess {
 public:
  // argv[0] is the program; startTimeoutMs bounds the wait for the PORT line.
  explicit PeerProcess(const std::vector<std::string>& argv, int startTimeoutMs = 15000) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    fcntl(stdin_, F_SETFD, FD_CLOEXEC);
    fcntl(stdout_, F_SETFD, FD_CLOEXEC);
    std::string line = ReadLine(startTimeoutMs);
    if (line.rfind("PORT ", 0) != 0) {
      Stop();
      throw std::runtime_error("peer did not start: " + argv[0] + " said \"" + line + "\"");
    }
    port_ = std::stoi(line.substr(5));
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // Every line the peer printed so far, without waiting. The peers print what
  // they received before they answer it, so once the client has its answer,
  // the lines up to it are here.
  std::vector<std::string> LinesSoFar() {
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      if (stdout_ < 0 || poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      out.push_back(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    }
    return out;
  }

  // The lines up to and including the next one that starts with prefix; the
  // last line is not that one when the deadline passed first.
  std::vector<std::string> LinesUntil(const std::string& prefix, int timeoutMs = 5000) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      std::string line = ReadLine(std::max(left, 0));
      if (line.empty()) {
        if (left <= 0 || ended_) return out;
        continue;
      }
      out.push_back(line);
      if (line.rfind(prefix, 0) == 0) return out;
    }
  }

  // Further lines the peer prints (its own log, when it writes one), or "" on time-out.
  std::string ReadLine(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        return "";
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdout_ >= 0) close(stdout_);
    stdout_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int port_ = 0;
  bool ended_ = false;  // the peer closed its output
  std::string buffer_;
};

// The peer, or null with why set when it says this machine cannot run it
// (its first line starts with "UNAVAILABLE"); any other failure throws.
inline std::unique_ptr<PeerProcess> StartPeerIfAvailable(const std::vector<std::string>& argv, std::string& why) {
  try {
    return std::make_unique<PeerProcess>(argv);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("UNAVAILABLE") == std::string::npos) throw;
    why = e.what();
    return nullptr;
  }
}

}  // namespace ferlo::test
