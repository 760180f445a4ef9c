// ferlo get http://...: one HTTP download run straight through the engine
// (a site in a temporary folder, its HTTP server, one connection, a queue
// item of its own), printing the request, the status line and the headers
// as the server log shows them. The benchmark drives the same path.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace ferlo::tools {

struct HTTPGetRequest {
  // http://[user[:password]@]host[:port]/path
  std::string URL;
  // A file, or an existing folder that receives the file under the name the
  // server gives it.
  std::string LocalFile;
  // Used when the URL names a user but carries no password.
  std::string Password;
  bool Resume = false;  // continue after what the local file holds
  uint32_t Limit = 0;   // bytes per second, 0 for none
  std::function<void(const std::string& line, bool isError)> OnLog;
  // Bytes so far and the expected total (0 when unknown), at most once a second.
  std::function<void(int64_t position, int64_t total)> OnProgress;
};

struct HTTPGetResult {
  bool Succeeded = false;
  std::string ErrorText;
  uint16_t Flags = 0;
  std::string RateText;
  // Where the body went.
  std::string LocalFile;
  double Seconds = 0;
};

// Runs one download; never throws. Ctrl-C (SIGINT, SIGTERM) aborts it.
HTTPGetResult RunHTTPGet(const HTTPGetRequest& request);

// Some operand from argv[first..] is an http URL.
bool NamesHTTPURL(int argc, char** argv, int first);
// The subcommand for an http URL; exit status 0, 1 or 2.
int HTTPGetCommand(int argc, char** argv, int first);

}  // namespace ferlo::tools
