// ferlo get / ferlo put: one FTP file transfer run straight through the
// engine (a site in a temporary folder, its FTP server, one control
// connection, a queue item of its own), with the server's log as it comes.
// The benchmark drives exactly the same path.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace ferlo {
class TFTPConnection;
class TFTPServer;
}  // namespace ferlo

namespace ferlo::tools {

// The parts of an ftp:// URL the tool works with: user and password decoded,
// the folder relative to the log-in folder.
struct FTPAddress {
  std::string Host, UserName, Password, Folder, Name;
  int32_t Port = 21;
};
// False, with the reason in error, for a URL that is not a usable ftp URL or
// whose parts would break a command line.
bool ParseFTPAddress(std::string url, FTPAddress& out, std::string& error);
// The URL's folder as a server path on the logged-in connection; empty when
// the connection went.
std::string ServerFolder(TFTPServer& server, TFTPConnection* c, const std::string& urlFolder);
// The size of the server's file by SIZE in binary mode; 0 when there is no
// such file. lastReply answers the last reply line the server logged.
int64_t ServerFileSize(TFTPServer& server, TFTPConnection* c, const std::string& path,
                       const std::function<std::string()>& lastReply);

struct FTPTransferRequest {
  bool Upload = false;
  // ftp://[user[:password]@]host[:port]/path; a path ending in "/" names a
  // folder: the local file's name is used in it (put).
  std::string URL;
  // For get, an existing folder receives the file under its server name.
  std::string LocalFile;
  // Used when the URL carries none.
  std::string Password;
  bool Active = false;  // PORT instead of PASV
  bool ASCII = false;   // TYPE A instead of TYPE I
  bool Resume = false;  // REST from the local (get) or server (put) size
  uint32_t Limit = 0;   // bytes per second, 0 for none
  // Every line of the server's log, on the thread that wrote it; isError for
  // the lines the server classed as errors.
  std::function<void(const std::string& line, bool isError)> OnLog;
  // The bytes moved so far and the size when known (0 otherwise).
  std::function<void(int64_t position, int64_t size)> OnProgress;
};

struct FTPTransferResult {
  bool Succeeded = false;
  std::string ErrorText;
  uint16_t Flags = 0;
  // The "Transferred ... bytes in ... seconds (... KB/s)" line of the transfer.
  std::string RateText;
  // Wall-clock time of the whole exchange: connect, log-in, transfer, QUIT.
  double Seconds = 0;
};

// Runs one transfer; never throws. Ctrl-C (SIGINT, SIGTERM) aborts it.
FTPTransferResult RunFTPTransfer(const FTPTransferRequest& request);

// The subcommand: argv[first..] are its options and operands. Exit status
// 0 on success, 1 on failure, 2 on a usage error.
// library: the library's file for the host path, empty for the default.
int TransferCommand(bool upload, int argc, char** argv, int first, const std::string& library = "");

}  // namespace ferlo::tools
