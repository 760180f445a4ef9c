#include "ftp/ftp_test_url.h"

#include "ftp/ftp_connection.h"
#include "ftp/ftp_server.h"
#include "rtl/format.h"
#include "util/texts.h"
#include "util/url.h"

namespace ferlo {

TSizeReplyVerdict ClassifySizeReply(int32_t replyCode) {
  if (replyCode >= 200 && replyCode < 400) return svFound;
  if (replyCode == 550) return svNotFound;
  if (replyCode == 500 || replyCode == 501 || replyCode == 502 || replyCode == 504) return svFound;
  return svFailed;
}

namespace {

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return "/" + name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

void TFTPTestURLTransaction::Execute() {
  auto* c = dynamic_cast<TFTPConnection*>(Connection());
  auto* server = dynamic_cast<TFTPServer*>(GetServer());
  TURLParts parts;
  // The path goes into a command line as it is: a line break in it would
  // start a command of its own.
  if (!c || !server || !ParseURL(URL, server->GetAnonymousEmail(), parts) || parts.Protocol != ipFTP ||
      HasLineBreakOrNul(parts.Folder) || HasLineBreakOrNul(parts.FileName)) {
    Succeeded = false;
    Flags |= tfInvalidURL | tfFatal;
    ErrorText = "Invalid URL";
    return;
  }
  if (CancelRequested()) {
    Flags |= tfAborted;
    return;
  }
  const std::string path = JoinPath(parts.Folder, parts.FileName);
  TSizeReplyVerdict verdict = svFailed;
  if (!parts.FileName.empty()) {
    // Servers may refuse SIZE in ASCII mode (pyftpdlib answers 550), and the
    // size they give is the binary one anyway.
    server->CustomCommand(c, parts.Folder, nullptr, std::string("\xFF") + "TYPE I");
    if (!c->LastSucceeded() || CancelRequested()) {
      Succeeded = false;
      Flags = c->LastFlags() | (CancelRequested() ? tfAborted : 0);
      ErrorText = c->LastErrorText();
      return;
    }
    server->CustomCommand(c, parts.Folder, nullptr, std::string("\xFF") + "SIZE " + path);
    verdict = c->LastSucceeded() ? ClassifySizeReply(c->LastReplyCode()) : svFailed;
  }
  if ((parts.FileName.empty() || verdict == svNotFound) && !CancelRequested()) {
    // A folder has no size; it exists when the server lets us enter it.
    const bool sizeRefused = verdict == svNotFound;
    server->SetWorkingFolder(c, parts.FileName.empty() ? (parts.Folder.empty() ? "/" : parts.Folder) : path, false);
    if (c->LastSucceeded()) {
      verdict = svFound;
    } else if (sizeRefused || c->LastReplyCode() == 550) {
      verdict = svNotFound;
    }
  }
  Succeeded = verdict == svFound;
  ErrorText = Succeeded ? std::string() : c->LastErrorText();
  Flags = c->LastFlags();
  if (verdict == svNotFound) {
    Flags |= tfFileNotFound;
    if (ErrorText.empty()) ErrorText = "File not found";
  } else if (!Succeeded && ErrorText.empty()) {
    ErrorText = Format("The server answered %d", c->LastReplyCode());
  }
}

TTestURLTransactionClass TFTPServer::GetTestURLTransactionClass() {
  return TestURLTransactionClassOf<TFTPTestURLTransaction>();
}

}  // namespace ferlo
