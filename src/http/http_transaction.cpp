/*
 * Carries out HTTP resolves and downloads. A THTTPServer method creates a transaction whose
 * Execute runs SendRequest; that follows redirections and calls RequestOnce for each connection,
 * which reads the head through ReadHeadLine into Response. Download then moves the body, first the
 * bytes already held in the receive queue, then the rest through a data socket that takes over the
 * connection's socket. SendRequest has to come first, because it settles ResumeOffset, Chunked and
 * BodyFollows, on which the body depends. Succeeded, Flags and ErrorText carry the result between
 * the steps.
 */
#include "http/http_transaction.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "http/http_chunk_decoder.h"
#include "http/http_server.h"
#include "net/internet_server.h"
#include "net/tls_layer.h"
#include "net/transfer_socket.h"
#include "net/winsock.h"
#include "platform/files.h"
#include "platform/wsa.h"
#include "queue/queue_item.h"
#include "rtl/debug_log.h"
#include "rtl/format.h"
#include "rtl/string_list.h"
#include "storage/global_options.h"
#include "storage/safe_file_stream.h"
#include "storage/site_information.h"
#include "util/dates.h"
#include "util/paths.h"
#include "util/texts.h"
#include "util/url.h"

namespace ferlo {

using namespace platform;

namespace {

bool HasControlCharacter(std::string_view s) {
  // Read as unsigned, bytes from 0x80 up are not mistaken for control characters, so UTF-8 text
  // passes.
  for (unsigned char c : s)
    if (c < ' ' || c == 127) return true;
  return false;
}

// The request as the debug log may show it: no credentials.
std::string MaskedRequest(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    // Lines are cut at the LF and keep their CR, which is why the masked replacement below brings
    // a CR of its own.
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.size() >= 14 && SameText(line.substr(0, 14), "Authorization:"))
      out += "Authorization: *****\r";
    else
      out.append(line);
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

// A URL without its "user:password@": a Referer must not hand our
// credentials to whichever server we are sent to.
std::string WithoutCredentials(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostStart = scheme + 3;
  const size_t pathStart = url.find('/', hostStart);
  const size_t at = url.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

// Writes at most Limit bytes to its target and drops the rest: a server that
// sends more than it announced must not lengthen the file.
class TLimitedStream : public TStream, public TDirectFileWindow {
  FERLO_CLASS(TLimitedStream, TStream)
 public:
  TLimitedStream(TStream* target, int64_t limit) : target_(target), left_(limit) {}
  // The window lets a writer go to the target without passing through Write. WroteDirectly must
  // then be told the count, so that both ways draw on the same remaining allowance.
  TStream* DirectFile() override { return target_; }
  int64_t DirectRoom() override { return left_; }
  void WroteDirectly(int64_t count) override { left_ -= std::min(count, left_); }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    const int64_t n = std::min(count, left_);
    if (n > 0) {
      const int64_t written = target_->Write(buffer, n);
      left_ -= written;
      // A short write by the target is reported as it is, so the caller sees the failure. Dropped
      // bytes count as written: with 30 left, a Write of 50 stores 30 and returns 50.
      if (written != n) return written;
    }
    return count;
  }
  int64_t Read(void* buffer, int64_t count) override { return target_->Read(buffer, count); }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return target_->Seek(offset, origin); }
  int64_t Size() override { return target_->Size(); }

 private:
  // Not owned; the target has to outlive this object.
  TStream* target_;
  int64_t left_;
};

// Guards g_mimeFile. Readers copy the name under the lock and open the file after releasing it, so
// a slow read holds nobody up.
std::mutex g_mimeLock;
std::string g_mimeFile = "/etc/mime.types";

// The first extension the MIME table gives the type, or "".
std::string ExtensionOfType(const std::string& mediaType) {
  std::string file;
  {
    std::lock_guard<std::mutex> g(g_mimeLock);
    file = g_mimeFile;
  }
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string rest = line;
    // Tabs become blanks so that a single separator serves for both the type and the extension.
    ReplaceChar(rest, '\t', ' ');
    rest = Trim(rest);
    std::string type;
    FetchToken(rest, ' ', type);
    if (!SameText(type, mediaType)) continue;
    std::string ext;
    rest = Trim(rest);
    FetchToken(rest, ' ', ext);
    // A matching line that lists no extension does not end the search; a later line may still give
    // one.
    if (!ext.empty()) return LowerCase(ext);
  }
  return "";
}

}  // namespace

std::string SetMIMETypesFile(const std::string& fileName) {
  std::lock_guard<std::mutex> g(g_mimeLock);
  // The previous name is handed back so that a caller can restore it.
  std::string old = g_mimeFile;
  g_mimeFile = fileName;
  return old;
}

// Makes a file name for a response whose URL has none. The slash becomes a dot and the part after
// the last dot is replaced by the table's extension: "text/plain" turns into "text.plain" and, if
// the table lists txt first, into "text.txt". Unknown types, empty types and exceptions all give
// "index.html".
std::string FileNameFromContentType(const std::string& contentType) {
  try {
    const std::string type = MediaType(contentType);
    if (type.empty()) return "index.html";
    std::string name = type;
    ReplaceChar(name, '/', '.');
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : LowerCase(name.substr(dot));
    if (ext == ".html") return "index.html";
    if (ext == ".x-rar-compressed") return "file.rar";
    if (ext == ".x-compressed") return "file.zip";
    if (SameText(name, "image")) return name;
    const std::string known = ExtensionOfType(type);
    if (known.empty()) return "index.html";
    return (dot == std::string::npos ? name : name.substr(0, dot)) + "." + known;
  } catch (...) {
    return "index.html";
  }
}

// ---------------------------------------------------------------------------
// THTTPTransaction

THTTPTransaction::THTTPTransaction(TSocketConnection* connection, TTransferQueueItem* item)
    : TTransaction(connection), Item(item) {}

THTTPTransaction::~THTTPTransaction() = default;

// SendRequest asks this virtual method. An override that returns false gets a HEAD first, and a
// GET only when the HEAD is answered with a 4xx or 5xx.
bool THTTPTransaction::WantsGET() { return true; }

TSiteInformation* THTTPTransaction::SiteInfo() const {
  TInternetServer* server = GetServer();
  return server ? server->GetSiteInformation() : nullptr;
}

bool THTTPTransaction::SendLine(const std::string& line) {
  DebugLog("TTransaction.SendLine(%s)", {MaskedRequest(line)}, 3);
  TSocketConnection* c = Connection();
  c->QueueSendText(line);
  bool result = false;
  if (c->Socket() != INVALID_SOCKET) {
    // When the flush does not succeed, one round of socket events is handled and its result
    // becomes the answer.
    result = c->FlushSendQueue();
    if (!result) result = c->HandleSocketEvents();
  }
  return result;
}

void THTTPTransaction::CloseRequestSocket() {
  SOCKET s = Connection()->Socket();
  // The socket is closed here only if the connection gives it up, so the handle has one owner at a
  // time. With no socket left the call does nothing, and repeating it is harmless.
  if (s != INVALID_SOCKET && Connection()->HandOverSocket(s)) DoCloseSocket(s);
}

bool THTTPTransaction::PeerClosed() {
  // Once seen, the close is remembered until RequestOnce makes its next connection attempt.
  if (!peerClosed_ && !Connection()->Connected()) peerClosed_ = true;
  return peerClosed_;
}

// Takes one line of the head from the receive queue, waiting for more data when none is complete.
// Held lines are delivered before an abort or a close is considered, so a server that answers and
// closes at once is still read to the end. True with an empty line marks the end of the head;
// false means an abort, a failed wait, or a reason in Response.Error.
bool THTTPTransaction::ReadHeadLine(std::string& line, bool first) {
  line.clear();
  TSocketConnection* c = Connection();
  TDataQueue& queue = c->RecvQueue();
  for (bool looked = false;; looked = true) {
    // Only when no line is held: each look reads a batch of the body too,
    // which is the data socket's to read.
    if (!looked && !queue.PeekLine(line) && !PeerClosed()) {
      c->HandleSocketEvents();
      PeerClosed();
    }
    // An empty line ended by a CR that is the last byte held: its LF may
    // still come, and it would then look like the body's first byte.
    char tail[2];
    // Must be looked at before ReadLine takes the byte out of the queue.
    const bool loneCR = queue.Count() == 1 && queue.Peek(tail, 1) == 1 && tail[0] == '\r';
    if (queue.ReadLine(line)) {
      headEndedWithLoneCR_ = line.empty() && loneCR;
      if (line.size() > MaxHTTPHeaderLine) break;
      if (TStrings* replies = c->ReplyLines(); replies && !line.empty()) replies->Add(line);
      DebugLog("THTTPTransaction.ReadHeadLine = \"%s\"", {line}, 6);
      return true;
    }
    if (Terminated || GetAborted()) return false;
    // A line that has not ended yet is bounded as well; otherwise a server that never sends a line
    // end could fill the queue.
    if (queue.Count() > static_cast<int32_t>(MaxHTTPHeaderLine)) break;
    // The server closed: what it sent is all there is.
    if (PeerClosed()) {
      if (Response.Error.empty())
        Response.Error = first && queue.Count() == 0
                             ? "The server sent no response"
                             : "The server closed the connection before the response headers ended";
      return false;
    }
    const bool handled = c->ProcessEvents();
    PeerClosed();
    if (!handled && (Terminated || c->LastWaitUnavailable())) return false;
  }
  line.clear();
  Response.Error =
      Format("The server's response has a header line longer than %d bytes", static_cast<int64_t>(MaxHTTPHeaderLine));
  return false;
}

// Makes one connection, sends one request and reads its head. True means only that the head was
// read and understood, so a 404 also returns true; SendRequest judges the status. On false the
// caller closes the socket.
bool THTTPTransaction::RequestOnce(const std::string& host, int32_t port, const std::string& hostHeader,
                                   const std::string& target, const std::string& authorization) {
  TSocketConnection* c = Connection();
  TSiteInformation* site = SiteInfo();
  TInternetServer* server = GetServer();
  TSiteClassInformation* info = server ? server->SiteInformation() : nullptr;
  const int32_t maxAttempts = info ? info->MaxConnectionAttempts() : 1;
  const char* tmpl = maxAttempts > 0 ? "Connecting to %s on port %d. Attempt %d of %d..."
                                     : "Connecting to %s on port %d. Attempt %d...";

  Chunked = false;
  c->SetAttemptNumber(1);
  Succeeded = false;
  // A maximum of 0 means no limit. Otherwise the loop ends when the attempt number passes the
  // maximum: with 3, the number 4 ends it, and the check after the loop recognises that case.
  while (maxAttempts == 0 || maxAttempts >= c->AttemptNumber()) {
    Terminated = false;
    DoLog(Format(tmpl, host, port, c->AttemptNumber(), maxAttempts), liInformation);
    Succeeded = c->ConnectControlSocket(host, port);
    // A close seen on an earlier connection says nothing about the new one.
    peerClosed_ = false;
    if (Succeeded && secure_ && !c->StartTLS(host)) {
      // A refused certificate or a broken handshake is no passing fault:
      // another attempt would meet the same.
      Succeeded = false;
      Flags |= tfFatal;
      if (ErrorText.empty()) ErrorText = "TLS handshake failed";
      DoLog(Format("Unable to connect to %s: %s", host, ErrorText), liError);
      return false;
    }
    if (Succeeded) {
      ErrorText.clear();
      if (site && site->SoundEventsEnabled) {
        TSoundEventsOptions& sounds = GlobalOptions().SoundEventsOptions();
        sounds.PlaySound(sounds.ConnectionSuccess, false);
      }
      break;
    }
    // Fetched before anything is logged, since later calls could change the thread's last error.
    // When no error is recorded, a refused connection is reported.
    int32_t error = WSAGetLastError();
    if (error == 0) error = WSAECONNREFUSED;
    const std::string reason = (Flags & tfHostNotFound) && !ErrorText.empty() ? ErrorText : WinSockErrorText(error);
    DoLog(reason, liError);
    // The pause closes the socket through the connection, which stops this
    // transaction as an abort would; only a real abort may stay one.
    Terminated = c->PauseForNextConnectionAttempt(info);
    if (Terminated) break;
    Succeeded = false;
    ErrorText = reason;
  }
  if (!Succeeded && maxAttempts > 0 && c->AttemptNumber() > maxAttempts) {
    DoLog(Format("Unable to connect to %s within %d attempts", site ? site->HostName() : host, maxAttempts), liError);
    if (site && site->SoundEventsEnabled) {
      TSoundEventsOptions& sounds = GlobalOptions().SoundEventsOptions();
      sounds.PlaySound(sounds.ConnectionFailure, false);
    }
    Flags |= tfConnectFailed;
    Terminated = false;
    if (ErrorText.empty()) ErrorText = Format("Unable to connect to %s within %d attempts", host, maxAttempts);
    return false;
  }
  // An abort, a connection closed already or any flag set ends the matter before a request is
  // sent.
  if (Terminated || PeerClosed() || Flags != 0) {
    Succeeded = false;
    return false;
  }

  ClearData();
  // An offset of 500 becomes "Range: bytes=500-", everything from byte 500 on; with 0 no Range
  // header is sent and the whole entity is asked for.
  const int64_t range = ResumeOffset;
  std::string request = Format("%s %s HTTP/1.1\r\n", HTTPRequestMethods[UseGET ? 1 : 0], target);
  request += "Host: " + hostHeader + "\r\n";
  const std::string referer = Item ? WithoutCredentials(Item->Source().RefererURL) : std::string();
  // A CR or LF in the referer would end its line and start another header, so such a referer is
  // left out.
  if (!referer.empty() && !HasControlCharacter(referer)) request += "Referer: " + referer + "\r\n";
  // With one request per connection, the server's close can mark the end of a body that has
  // neither a length nor chunks.
  request += "Connection: close\r\n";
  if (!authorization.empty()) request += "Authorization: Basic " + authorization + "\r\n";
  if (range > 0) request += Format("Range: bytes=%d-\r\n", range);
  request += "User-Agent: Ferlo/version 2\r\n";
  SendLine(request);
  BodyFollows = UseGET;
  if (Terminated) return false;

  // The head: a status line (interim 1xx answers are passed over), the
  // header lines, an empty line.
  std::vector<std::string> lines;
  // Each interim answer starts from a fresh Response, so its headers do not leak into the final
  // one. After ten of them the eleventh is taken as the answer even if it is another 1xx, and
  // SendRequest then reports it as a failure.
  for (int interim = 0;; ++interim) {
    Response.Reset(range);
    lines.clear();
    std::string line;
    // Empty lines before a status line are tolerated, a few of them.
    int blanks = 0;
    bool ok;
    // Up to three empty lines are skipped; a fourth ends the loop with an empty line, which counts
    // as no response.
    while ((ok = ReadHeadLine(line, lines.empty() && blanks == 0)) && line.empty() && ++blanks < 4) {
    }
    if (!ok || line.empty()) {
      if (Terminated && Response.Error.empty()) return false;
      if (Response.Error.empty()) Response.Error = "The server sent no response";
      break;
    }
    lines.push_back(line);
    if (IsHTTPStatusLine(line)) {
      size_t headSize = line.size();
      while ((ok = ReadHeadLine(line, false)) && !line.empty()) {
        // The status line is among the lines, so the size equals the number of the header about to
        // be added: header 1000 is kept and header 1001 is refused.
        if (static_cast<int32_t>(lines.size()) > MaxHTTPHeaderLines) {
          Response.Error = Format("The server's response has more than %d header lines", MaxHTTPHeaderLines);
          ok = false;
          break;
        }
        headSize += line.size();
        if (headSize > MaxHTTPHeadSize) {
          Response.Error =
              Format("The server's response head is longer than %d bytes", static_cast<int64_t>(MaxHTTPHeadSize));
          ok = false;
          break;
        }
        lines.push_back(line);
      }
    } else {
      // Not a status line, so no headers are awaited; ParseStatusLine below sets the error.
      ok = true;
    }
    // Logged even when the wait for the rest was stopped.
    const bool terminated = Terminated;
    Terminated = false;
    bool parsed = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      DoLog(lines[i], liReply);
      if (i == 0)
        parsed = Response.ParseStatusLine(lines[0]);
      else if (parsed)
        parsed = Response.ParseHeaderLine(lines[i]);
    }
    Terminated = terminated;
    // A head that was cut off is refused even if the lines received so far could be parsed.
    if (!parsed || !ok) {
      if (Response.Error.empty()) Response.Error = "The server's response cannot be read";
      break;
    }
    if (Response.Class != 1 || interim >= 10) break;
  }
  if (!Response.Error.empty()) {
    Succeeded = false;
    // After an abort, a text that is already set is kept rather than covered by the parser's.
    if (!Terminated || ErrorText.empty()) ErrorText = Response.Error;
    return false;
  }
  return true;
}

// Requests the item's URL, follows redirections, and leaves the item's source describing the
// entity finally reached. On success the connection's socket stays open for the body; after a
// failed request it is closed. ResumeOffset goes in as the offset wanted and comes out as the one
// the server agreed to.
void THTTPTransaction::SendRequest() {
  TStringList headers;
  Connection()->SetReplyLines(&headers);
  // The connection points at a local list. Declared after that list, the guard is destroyed before
  // it and clears the pointer on every way out.
  struct ReplyLinesGuard {
    TSocketConnection* c;
    ~ReplyLinesGuard() { c->SetReplyLines(nullptr); }
  } guard{Connection()};

  if (!Item) {
    Succeeded = false;
    ErrorText = "No URL to request";
    Flags |= tfInvalidURL | tfFatal;
    return;
  }
  TSiteDescription& source = Item->Source();
  TSiteDescription& destination = Item->Destination();
  TInternetServer* server = GetServer();
  // Here rather than in the constructor, where the virtual call would only
  // reach this class.
  UseGET = WantsGET();
  std::string url = source.URL();
  int32_t redirectCount = 0;
  bool redirected = false, wasRedirected = false;
  AlreadyComplete = false;
  // Kept because ResumeOffset is overwritten below, and the server's offset has to be compared
  // with the one requested.
  const int64_t asked = ResumeOffset;

  for (;;) {
    std::string oldURL = url;
    TURLParts parts;
    // The host goes into the request as it stands, so control characters, blanks, '@' and '/' in
    // it are refused before anything is sent.
    Succeeded = ParseURL(url, server ? server->GetAnonymousEmail() : std::string(), parts) &&
                (parts.Protocol == ipHTTP || parts.Protocol == ipHTTPS) && !parts.Host.empty() && parts.Port > 0 && parts.Port <= 65535 &&
                !HasControlCharacter(parts.Host) && parts.Host.find_first_of(" @/") == std::string::npos &&
                !HasControlCharacter(parts.UserName) && !HasControlCharacter(parts.Password);
    if (!Succeeded) {
      Flags |= tfInvalidURL | tfFatal;
      ErrorText = "Invalid URL";
      return;
    }
    if (redirected) {
      redirected = false;
      wasRedirected = true;
      const TInternetProtocol scheme = parts.Protocol;
      // The item itself moves to the new address, so the file name and the later size and date
      // belong to the redirected entity.
      source.SetURLBase(BuildURL(parts.Host, parts.Port, parts.UserName, parts.Password,
                                 InternetProtocolSchemes[scheme], InternetProtocolDefaultPorts[scheme]));
      source.SetFolder(parts.Folder);
      source.Name = parts.FileName;
      destination.Name = MakeValidFileName(parts.FileName);
      destination.SetInfoValid(false);
      // A HEAD first only where an existing file is to be resumed: its
      // answer tells whether there is anything left to fetch.
      const bool exists = destination.IsLocal() && !destination.Stream() && FileExists(destination.FullPath());
      // A resolve stays with HEAD: it wants the head only.
      UseGET = WantsGET() && !(exists && Item->CollisionAction == caResume);
    }

    secure_ = parts.Protocol == ipHTTPS;
    // An IPv6 address keeps its colons apart from the port's.
    const std::string hostName = parts.Host.find(':') != std::string::npos ? "[" + parts.Host + "]" : parts.Host;
    // The port is named only when it is not the scheme's default: plain HTTP on 8080 gives
    // "host:8080".
    const std::string hostHeader = parts.Port == InternetProtocolDefaultPorts[parts.Protocol]
                                       ? hostName
                                       : Format("%s:%d", hostName, parts.Port);
    const std::string authorization =
        parts.UserName.empty() ? std::string() : Base64Encode(parts.UserName + ":" + parts.Password);
    if (!RequestOnce(parts.Host, parts.Port, hostHeader, HTTPRequestTarget(parts.Folder, parts.FileName),
                     authorization)) {
      CloseRequestSocket();
      return;
    }

    THTTPResponseHead& r = Response;
    if (r.Status >= 400) ErrorText = r.ReasonPhrase;
    // Only the entity's own answer describes it: a redirection's page has a
    // length and type of its own.
    if (r.Class == 2) {
      if (r.Size >= 0) source.SetSize(r.Size);
      if (!r.ContentType.empty()) ContentType = r.ContentType;
      if (r.HasLastModified) source.SetDate(ParseHTTPDate(r.LastModified));
    }
    Chunked = r.Chunked;
    if (r.Class == 3 && r.HasLocation) {
      ++redirectCount;
      // Too many redirections are turned into a 404, which ends the loop and takes the ordinary
      // path for a missing file.
      if (redirectCount > MaxHTTPRedirects) {
        r.Status = 404;
        r.Class = 4;
        ErrorText = "File not found";
      } else {
        // A Location may be relative, so it is resolved against the address just asked.
        const std::string next = ResolveURL(oldURL, r.Location);
        TURLParts nextParts;
        if (!ParseURL(next, "", nextParts) || (nextParts.Protocol != ipHTTP && nextParts.Protocol != ipHTTPS)) {
          Succeeded = false;
          Flags |= tfFatal;
          ErrorText =
              Format("Redirected to %s, which is not an http URL and cannot be followed", MaskURLPassword(next, true));
          CloseRequestSocket();
          return;
        }
        redirected = true;
        source.RefererURL = url;
        url = next;
      }
    }
    if (wasRedirected && r.Class == 2 && !UseGET && WantsGET() && Item->TransferStage == tsProcessing) {
      // The HEAD gave the size; the same address is asked again with GET,
      // resuming the existing file.
      UseGET = true;
      Item->CollisionAction = caResume;
      // The loop goes on only while the URL differs from oldURL and the class is not 2, 4 or 5.
      // Clearing the one and setting the other to 1 forces another round with the same address.
      oldURL.clear();
      r.Class = 1;
    }
    if ((r.Class == 4 || r.Class == 5) && !UseGET && !WantsGET()) {
      // A refused HEAD: the same address once more with GET.
      UseGET = true;
      r.Class = 1;
      oldURL.clear();
    }
    // An unchanged URL here means a redirection without a Location or one to itself; repeating the
    // request would bring the same answer, so the loop stops and the failure is named below.
    if (r.Class == 2 || r.Class == 4 || r.Class == 5 || url == oldURL) break;
    // The next round opens a new connection, so the old one is given up with whatever body it
    // still holds.
    CloseRequestSocket();
  }

  THTTPResponseHead& r = Response;
  // If 500 was asked for, a 206 starting there keeps 500, while a 200 has set Range to 0 and the
  // file starts over.
  ResumeOffset = r.Range;
  if (r.Status == 416 && r.Range > 0 && r.UnsatisfiedTotal == r.Range) {
    // Asked for what follows the end of a complete file.
    AlreadyComplete = true;
    source.SetSize(r.UnsatisfiedTotal);
    ErrorText.clear();
    Succeeded = true;
  } else if (r.Status >= 400) {
    Succeeded = false;
    if (ErrorText.empty()) ErrorText = Format("The server answered %d", r.Status);
    ClearData();
    if (r.Status == 404) Flags |= tfFileNotFound;
  } else if (r.Class == 3) {
    // A redirection that leads nowhere must not be taken for the file.
    Succeeded = false;
    ErrorText = r.HasLocation ? Format("The server redirects %s to itself", MaskURLPassword(url, true))
                              : Format("The server answered %d without a new location", r.Status);
  } else if (r.Class != 2) {
    Succeeded = false;
    // Only a later start is refused. An earlier one can be used, since Download cuts the file back
    // to it.
    ErrorText = Format("The server answered %d", r.Status);
  } else if (r.Status == 206 && r.Range > asked) {
    // Writing there would leave a hole of zeros in the file.
    Succeeded = false;
    ErrorText = Format("The server sent bytes from %d on, not from %d", r.Range, asked);
  } else {
    Succeeded = true;
  }
  if (!Succeeded) CloseRequestSocket();
  // These answers carry no body by definition, so after a 204 Download leaves an empty file
  // instead of waiting for data.
  if (r.Status == 204 || r.Status == 304) BodyFollows = false;
}

// ---------------------------------------------------------------------------
// Resolving and downloading

void THTTPResolveTransaction::Execute() {
  SendRequest();
  // After a GET the body may still be arriving; closing here leaves it unread.
  CloseRequestSocket();
}

void THTTPGenericDownloadTransaction::DoProgress(TProgressStage stage, int64_t totalSize, int64_t position) {
  if (Item) Item->SetProgress(static_cast<uint8_t>(stage), position, StartOffset, totalSize);
}

// Fetches the item into the stream, resuming at its present size when the collision action says
// so. The target is the stream itself, a limiter when a length was announced, or a chunk decoder;
// both the buffered bytes and the data socket write through it. An incomplete body ends with
// Succeeded false, though the bytes already written stay.
void THTTPGenericDownloadTransaction::Download(TStream* stream) {
  BodyBytes = 0;
  int64_t start = 0;
  if (Item && Item->CollisionAction == caResume) start = stream->Size();
  ResumeOffset = start;
  SendRequest();
  if (!Succeeded) return;
  TSiteDescription& destination = Item->Destination();
  TSiteDescription& source = Item->Source();
  // Only a file stream needs a name. It is settled after the request, because a redirection may
  // have changed it and an empty one is made from the content type, and before the read below
  // opens the file.
  auto* file = dynamic_cast<TSafeFileStream*>(stream);
  if (file) {
    std::string name = destination.Name;
    if (name.empty()) name = FileNameFromContentType(ContentType);
    destination.Name = MakeValidFileName(name);
    if (destination.Name.empty()) destination.Name = "index.html";
    file->SetFileName(destination.FullPath());
  }
  if (AlreadyComplete) {
    CloseRequestSocket();
    DoLog("The file is complete already", liInformation);
    return;
  }

  // The file starts again at the offset the server agreed to: a full answer
  // (200) from 0. Opening creates it, so an empty body still gives a file.
  if (file && !file->IsOpen()) {
    char none = 0;
    file->Read(&none, 0);
  }
  // Cuts off whatever lies past the agreed offset, so no old bytes remain behind a shorter new
  // body.
  stream->SetSize(ResumeOffset);
  stream->Seek(ResumeOffset, soFromBeginning);
  StartOffset = ResumeOffset;

  TStream* target = stream;
  std::unique_ptr<TLimitedStream> limited;
  std::unique_ptr<THTTPChunkDecoderStream> decoder;
  // -1 stands for an unknown length. A chunked body marks its own end, so its Content-Length is
  // not used, and at most one of the two wrappers below is made.
  const int64_t announced = Chunked || !BodyFollows ? -1 : Response.ContentLength;
  if (!BodyFollows) {
    CloseRequestSocket();
    return;
  }
  if (announced >= 0) {
    limited = std::make_unique<TLimitedStream>(stream, announced);
    target = limited.get();
  }
  if (Chunked) {
    decoder = std::make_unique<THTTPChunkDecoderStream>(stream, false);
    target = decoder.get();
  }

  // The LF of a head that ended with a lone CR is no body byte: the line
  // buffer drops it when it arrives there, so the body's first bytes are
  // awaited there rather than by the data socket.
  if (headEndedWithLoneCR_ && announced != 0) {
    // Skipped for an announced length of 0, when there is no first byte to wait for.
    TDataQueue& queue = Connection()->RecvQueue();
    while (queue.Count() == 0 && !PeerClosed() && !Terminated)
      if (!Connection()->ProcessEvents() && (Terminated || Connection()->LastWaitUnavailable())) break;
  }

  // The data socket takes the connection's socket at once, so that no more
  // of the body goes through the line buffer.
  TSocketConnection* c = Connection();
  TInternetServer* server = GetServer();
  TSiteClassInformation* info = server ? server->SiteInformation() : nullptr;
  // Declared after the limiter and the decoder, so on an early return it is destroyed before the
  // target it writes to.
  std::unique_ptr<TDownloadSocket> data;
  if (!PeerClosed() && c->Socket() != INVALID_SOCKET) {
    TDataAddress address;
    address.Kind = ctConnected;
    address.Address = c->Socket();
    data = std::make_unique<TDownloadSocket>(this, info, target, source.InfoValid() ? source.Size() : 0, address);
    // The body goes on in the same TLS session.
    if (secure_) data->TLS = c->TakeTLS();
  } else {
    // The server has closed already; the bytes in the receive queue are all that is left.
    CloseRequestSocket();
  }

  // What the control connection read past the head comes first.
  int64_t buffered = 0;
  std::vector<char> buffer(TTransferSocket::BufferSize);
  // These bytes were received before any the data socket will read, so they must be written first
  // to keep the body in order.
  for (;;) {
    const int32_t n = ReadData(buffer.data(), static_cast<int32_t>(buffer.size()));
    if (n <= 0) break;
    buffered += n;
    if (target->Write(buffer.data(), n) != n) {
      Succeeded = false;
      ErrorText = decoder && decoder->Failed() ? decoder->ErrorText : "Stream write error";
      return;
    }
    // The last chunk has been decoded; anything behind it does not belong to the body.
    if (decoder && decoder->Finished()) break;
  }
  BodyBytes = buffered;

  if (data && !(decoder && decoder->Finished())) {
    // The speed limit holds for those bytes too: they took no time to read.
    const uint32_t limit = info ? info->MaxDownloadSpeedInBPS() : 0;
    if (limit > 0 && buffered > 0) {
      // The time in milliseconds these bytes would have taken: 100000 bytes at 50000 per second
      // make 2000, waited in two slices of 1000 so that an abort is noticed in between.
      int64_t due = buffered * 1000 / limit;
      while (due > 0) {
        const uint32_t slice = static_cast<uint32_t>(std::min<int64_t>(due, 1000));
        if (c->PauseAndCheckForAbortion(slice, data.get())) {
          Abort();
          return;
        }
        due -= slice;
      }
    }
    data->Execute();
    std::string rate;
    data->FormatRateText(rate, buffered);
    DoLog(rate, liInformation);
    Item->DataTransferRate = static_cast<int32_t>(data->GetRate());
    if (data->DataTransferred) Item->CollisionAction = caUnknown;
    // Adds what the data socket moved to the buffered count, giving the total to compare with the
    // announced length.
    BodyBytes += data->Position - data->StartPosition;
  }
  // A broken TLS stream says why the body ended, wherever it broke.
  std::string tlsFailure = data && data->TLS && data->TLS->Broken() ? data->TLS->ErrorText() : c->TLSFailure();
  // The TLS session went to the data socket, so its error text is copied above before the socket
  // is destroyed.
  data.reset();
  if (!tlsFailure.empty()) {
    Succeeded = false;
    ErrorText = tlsFailure;
    return;
  }

  // The most specific cause comes first: a decoding error, then a missing last chunk, then too few
  // bytes. The announced length is that of this message: resuming at 400 of 1000 bytes, 600 are
  // expected. With neither chunks nor a length, the close ends the body and no check applies here.
  if (decoder && decoder->Failed()) {
    Succeeded = false;
    ErrorText = decoder->ErrorText;
  } else if (Succeeded && decoder && !decoder->Finished()) {
    Succeeded = false;
    ErrorText =
        Format("Transfer incomplete: the chunked body ended after %d bytes, before its last chunk", decoder->Decoded());
  } else if (Succeeded && announced >= 0 && BodyBytes < announced) {
    Succeeded = false;
    ErrorText = Format("Transfer incomplete: %d of %d bytes received", BodyBytes, announced);
  }
}

void THTTPDownloadToStreamTransaction::Execute() {
  TStream* stream = Item && Item->HasDestination() ? Item->Destination().Stream() : nullptr;
  if (!stream) {
    Succeeded = false;
    ErrorText = "No stream to download into";
    return;
  }
  Download(stream);
  // Compares the whole stream, including any part present before a resume, with the size of the
  // entity. A stream was found, so Item is not null here.
  if (Succeeded && stream->Size() < Item->Source().Size()) {
    Succeeded = false;
    ErrorText = Format("Transfer incomplete: %d of %d bytes received", stream->Size(), Item->Source().Size());
  }
}

void THTTPDownloadToFileTransaction::Execute() {
  if (!Item) {
    Succeeded = false;
    ErrorText = "No file to download";
    return;
  }
  TSiteDescription& destination = Item->Destination();
  TSiteDescription& source = Item->Source();
  // OPEN_ALWAYS keeps the content of an existing file, which a resume needs; Download cuts it to
  // the agreed offset.
  TSafeFileStream stream(destination.FullPath(), fmOpenWrite | fmShareDenyNone, OPEN_ALWAYS);
  Download(&stream);
  // Flushed before the size is read and the date set, so that buffered bytes are counted and no
  // later write changes the date again.
  stream.FlushBuffers();
  destination.SetInfoValid(false);
  if (Succeeded) {
    const int64_t size = stream.IsOpen() ? stream.Size() : 0;
    const int64_t expected = source.Size();
    // More bytes than expected are accepted, and the source then takes the real size; fewer make
    // the transfer incomplete.
    Succeeded = size >= expected;
    if (Succeeded)
      source.SetSize(size);
    else
      ErrorText = Format("Transfer incomplete: %d of %d bytes received", size, expected);
  }
  TSiteInformation* site = SiteInfo();
  // 0 stands for no known date, and the file's own time is then left alone. The date does not
  // depend on Succeeded, so a partial file receives it too.
  const double date = source.InfoValid() ? source.Date() : 0;
  if (site && site->PreserveDownloadTimeStamps() && date != 0 && stream.IsOpen())
    SetFileModified(stream.Handle(), date);
}

// ---------------------------------------------------------------------------
// THTTPServer

void THTTPServer::DownloadToFile(TSocketConnection* connection, TTransferQueueItem* item) {
  // The three operations differ only in the transaction class; its Execute decides whether the
  // body goes to a file, to the item's stream, or is left unread.
  ManageTransaction(TTransaction::Create<THTTPDownloadToFileTransaction>(connection, item));
}

void THTTPServer::DownloadToStream(TSocketConnection* connection, TTransferQueueItem* item) {
  ManageTransaction(TTransaction::Create<THTTPDownloadToStreamTransaction>(connection, item));
}

void THTTPServer::Resolve(TSocketConnection* connection, TTransferQueueItem* item) {
  ManageTransaction(TTransaction::Create<THTTPResolveTransaction>(connection, item));
}

THTTPServer* FindOrCreateHTTPServer(const std::string& siteName) {
  return dynamic_cast<THTTPServer*>(FindOrCreateSiteServerByName(siteName, TSiteServer::ClassOf<THTTPServer>()));
}

}  // namespace ferlo
