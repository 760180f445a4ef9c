// HTTP transactions: one request (with its redirections) per transaction,
// the downloads of a queue item to a stream or a file, and the resolution of
// a URL (size, date and final address).
#pragma once
#include <cstdint>
#include <string>

#include "http/http_response.h"
#include "net/transaction.h"

namespace ferlo {

class TStream;
class TTransferQueueItem;
class TSiteInformation;

// The redirections one request follows at most.
constexpr int32_t MaxHTTPRedirects = 5;
// The request methods, indexed by UseGET.
inline constexpr const char* HTTPRequestMethods[] = {"HEAD", "GET"};

class THTTPTransaction : public TTransaction {
  FERLO_CLASS(THTTPTransaction, TTransaction)
 public:
  THTTPTransaction(TSocketConnection* connection, TTransferQueueItem* item);
  ~THTTPTransaction() override;

  // The Authorization header never reaches the debug log.
  bool SendLine(const std::string& line) override;
  // The method the transaction type normally uses: GET (true) or HEAD.
  virtual bool WantsGET();

  // Connect, request, status and headers, redirections. Sets Succeeded.
  void SendRequest();

  std::string ContentType;
  bool Chunked = false;
  bool UseGET = false;
  TTransferQueueItem* Item = nullptr;  // not owned
  int64_t ResumeOffset = 0;
  // The head of the last response.
  THTTPResponseHead Response;
  // The last request was a GET, so a body follows the head.
  bool BodyFollows = false;
  // A resumed request for a file that is complete already (416 with the
  // file's own size): nothing to transfer.
  bool AlreadyComplete = false;

 protected:
  TSiteInformation* SiteInfo() const;
  // Closes the request's socket (the server ends each response with a close).
  void CloseRequestSocket();
  // The server has closed the request's connection (what it sent is
  // buffered). Remembered: the engine's next look at the socket would take
  // it for connected again.
  bool PeerClosed();
  // The head's last line ended with a CR whose LF had not come yet.
  bool headEndedWithLoneCR_ = false;
  // The request goes over TLS (an https URL).
  bool secure_ = false;

 private:
  // The next line of the response head; false when there is none (stopped,
  // closed, or too long: Error of the response head set then).
  bool ReadHeadLine(std::string& line, bool first);
  bool peerClosed_ = false;
  // One request on a fresh connection to host:port and its response head.
  // False when a step said stop.
  bool RequestOnce(const std::string& host, int32_t port, const std::string& hostHeader, const std::string& target,
                   const std::string& authorization);
};

class THTTPResolveTransaction : public THTTPTransaction {
  FERLO_CLASS(THTTPResolveTransaction, THTTPTransaction)
 public:
  using THTTPTransaction::THTTPTransaction;
  bool WantsGET() override { return false; }
  void Execute() override;
};

class THTTPGenericDownloadTransaction : public THTTPTransaction {
  FERLO_CLASS(THTTPGenericDownloadTransaction, THTTPTransaction)
 public:
  using THTTPTransaction::THTTPTransaction;
  // Forwards the data socket's reports to the queue item with StartOffset.
  void DoProgress(TProgressStage stage, int64_t totalSize, int64_t position) override;
  // Requests the source and writes its body into stream.
  void Download(TStream* stream);

  int64_t StartOffset = 0;
  // Body bytes received (as sent, before any decoding).
  int64_t BodyBytes = 0;
};

class THTTPDownloadToStreamTransaction : public THTTPGenericDownloadTransaction {
  FERLO_CLASS(THTTPDownloadToStreamTransaction, THTTPGenericDownloadTransaction)
 public:
  using THTTPGenericDownloadTransaction::THTTPGenericDownloadTransaction;
  void Execute() override;
};

class THTTPDownloadToFileTransaction : public THTTPGenericDownloadTransaction {
  FERLO_CLASS(THTTPDownloadToFileTransaction, THTTPGenericDownloadTransaction)
 public:
  using THTTPGenericDownloadTransaction::THTTPGenericDownloadTransaction;
  void Execute() override;
};

// The local file name for a body of that content type when the URL names
// none: "index.html" unless the type says otherwise (the system's MIME table
// gives the extension of other types).
std::string FileNameFromContentType(const std::string& contentType);
// The MIME table read by FileNameFromContentType ("/etc/mime.types"); tests
// point it elsewhere. Answers the previous one.
std::string SetMIMETypesFile(const std::string& fileName);

}  // namespace ferlo
