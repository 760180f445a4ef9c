/*
 * Moves files over FTP: it settles the transfer type and the data connection, sends RETR or STOR,
 * runs the data socket and judges the result by the final reply and, for downloads, the announced
 * size. DoTransfer does this for one command, while TransferFile adds the local stream, the resume
 * offset and the site's statistics. The order protects data: a local file is cut back only after
 * the server's 1xx, and an abort is put aside while the final reply is read. What a server turns
 * out not to support is remembered in the site and changes later transfers.
 */
#include "ftp/ftp_transfer.h"

#include <algorithm>
#include <cctype>

#include "ftp/ftp_connection.h"
#include "ftp/ftp_login.h"
#include "ftp/ftp_server.h"
#include "net/internet_server.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "queue/queue_item.h"
#include "rtl/debug_log.h"
#include "rtl/format.h"
#include "rtl/format_settings.h"
#include "storage/safe_file_stream.h"
#include "storage/site_information.h"
#include "util/numbers.h"
#include "util/texts.h"

namespace ferlo {

using namespace platform;

// ---------------------------------------------------------------------------
// Reply texts

namespace {

// Above any port or address byte, and far from overflowing: a group of many
// digits stays a large number without wrapping to a small one.
constexpr int64_t kGroupCap = 1'000'000'000;

// Takes the address in network byte order. After ntohl the first byte is the highest one on any
// machine, so the bytes 1, 2, 3, 4 give "1,2,3,4".
std::string CommaAddress(uint32_t address) {
  const uint32_t h = ntohl(address);
  return Format("%d,%d,%d,%d", static_cast<int32_t>(h >> 24), static_cast<int32_t>((h >> 16) & 0xff),
                static_cast<int32_t>((h >> 8) & 0xff), static_cast<int32_t>(h & 0xff));
}

}  // namespace

namespace {

// The six groups of a 227 reply as ParsePassiveText reads them; false when
// there is no start or fewer than six groups.
bool ReadPassiveGroups(const std::string& text, uint32_t controlPeer, int64_t (&groups)[6]) {
  // The control peer's own address, if it occurs in the text, marks the start even when the server
  // leaves out the parentheses. Otherwise the groups start right behind " (".
  size_t start = std::string::npos;
  if (controlPeer != 0) start = text.find(CommaAddress(controlPeer));
  if (start == std::string::npos) {
    const size_t paren = text.find(" (");
    if (paren == std::string::npos) return false;
    start = paren + 2;
  }
  const std::string rest = Trim(std::string_view(text).substr(std::min(start, text.size()))) + ",";

  bool digits[6] = {false, false, false, false, false, false};
  for (int64_t& g : groups) g = 0;
  int commas = 0;
  for (size_t i = 0; i < rest.size();) {
    size_t length = 0;
    if (!ParseLeadingDecimal(std::string_view(rest).substr(i), groups[commas], length, kGroupCap) && length > 0)
      groups[commas] = kGroupCap;  // no address or port, but still a group
    if (length > 0) {
      digits[commas] = true;
      i += length;
    } else if (rest[i] == ',') {
      // Leaving at the sixth comma keeps the index inside the six groups. An empty group before
      // the last one counts as 0; only the sixth must have digits.
      if (++commas == 6) break;
      ++i;
    } else {
      break;
    }
  }
  // Five groups and a trailing comma are not six groups.
  return commas >= 5 && digits[5];
}

}  // namespace

// In "227 Entering Passive Mode (1,2,3,4,7,208)" the last two groups give the port: 7 * 256 + 208
// = 2000. Only the port is checked here. An address that inet_addr cannot read comes out as
// INADDR_NONE, and the answer is still true.
bool ParsePassiveText(const std::string& text, uint32_t controlPeer, uint32_t& address, int32_t& port) {
  int64_t groups[6];
  if (!ReadPassiveGroups(text, controlPeer, groups)) return false;
  const int64_t p = groups[4] * 256 + groups[5];
  // The cap on the groups keeps this sum far inside 64 bits, so an overlong number fails the test
  // and cannot wrap round to a valid port.
  if (p <= 0 || p > 65535) return false;
  const std::string dotted = Format("%d.%d.%d.%d", groups[0], groups[1], groups[2], groups[3]);
  address = inet_addr(dotted.c_str());
  port = static_cast<int32_t>(p);
  return true;
}

// The strict form of ParsePassiveText: each group must fit a byte. On false, address and port are
// left as they were.
bool ParsePassivePort(const std::string& text, uint32_t controlPeer, uint32_t& address, int32_t& port) {
  int64_t groups[6];
  if (!ReadPassiveGroups(text, controlPeer, groups)) return false;
  for (int64_t g : groups)
    if (g < 0 || g > 255) return false;
  const int64_t p = groups[4] * 256 + groups[5];
  // No upper test is needed: with both groups at most 255, the largest sum is 255 * 256 + 255 =
  // 65535.
  if (p <= 0) return false;
  address = htonl(static_cast<uint32_t>((groups[0] << 24) | (groups[1] << 16) | (groups[2] << 8) | groups[3]));
  port = static_cast<int32_t>(p);
  return true;
}

int64_t AnnouncedTransferSize(const std::string& lastLine) {
  const std::string tail = LowerCase(lastLine.size() > 260 ? lastLine.substr(lastLine.size() - 260) : lastLine);
  const size_t at = tail.rfind(" bytes)");
  if (at == std::string::npos) return 0;
  // Walks back from the blank before "bytes)" over the digits and stops at the first other
  // character, here the parenthesis.
  size_t first = at;
  while (first > 0 && tail[first - 1] >= '0' && tail[first - 1] <= '9') --first;
  // More than 18 digits is no size a file can have.
  int64_t n = 0;
  if (!ParseDecimal(std::string_view(tail).substr(first, at - first), n, 999'999'999'999'999'999)) return 0;
  return n;
}

// The address is in network byte order, the port in host order. Port 2000 is sent as ",7,208",
// since 2000 = 7 * 256 + 208.
std::string PortCommand(uint32_t address, int32_t port) {
  return "PORT " + CommaAddress(address) +
         Format(",%d,%d", static_cast<int32_t>((port >> 8) & 0xff), static_cast<int32_t>(port & 0xff));
}

// Drops the three digits and the character behind them, then the full stops at the end: "550 No
// such file." becomes "No such file". A line of four characters or fewer gives an empty text.
std::string ReplyErrorText(const std::string& lastLine) {
  std::string text = Trim(lastLine.size() > 4 ? std::string_view(lastLine).substr(4) : std::string_view());
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// ---------------------------------------------------------------------------
// TFTPTransferTransaction

TFTPTransferTransaction::TFTPTransferTransaction(TSocketConnection* connection, TTransferQueueItem* item,
                                                 const std::string& folder)
    : TFTPTransaction(connection), QueueItem(item) {
  Folder = folder;
}

TFTPTransferTransaction::~TFTPTransferTransaction() { FreeStream(); }

// Deletes only a stream this transaction opened; one that came from the queue item stays with its
// owner. Both fields are reset, so the call from the destructor after an earlier one does nothing.
void TFTPTransferTransaction::FreeStream() {
  if (OwnsStream) delete Stream;
  Stream = nullptr;
  OwnsStream = false;
}

void TFTPTransferTransaction::Finalize() {
  // The base class reads the replies still owed. With the abort marks in force that reading would
  // stop at once and leave them in the stream.
  TAbortSuspension suspended(*this);
  TFTPTransaction::Finalize();
}

void TFTPTransferTransaction::DoProgress(TProgressStage stage, int64_t totalSize, int64_t position) {
  if (QueueItem) QueueItem->SetProgress(static_cast<uint8_t>(stage), position, StartOffset, totalSize);
}

// ABOR goes out only while DoTransfer has a download under way. The base class marks the abort
// first, so the suspension saves that mark, lets the replies be read and restores it.
// AbortInProgress keeps an abort that arrives during this wait from sending a second ABOR.
void TFTPTransferTransaction::Abort() {
  TFTPTransaction::Abort();
  if (!SendAborOnAbort || AbortInProgress || !IsLoggedIn()) return;
  AbortInProgress = true;
  try {
    TAbortSuspension suspended(*this);
    SendAbort();
  } catch (...) {
    AbortInProgress = false;
    throw;
  }
  AbortInProgress = false;
}

// The base counts as an upload. A download has to override this: the kind of data socket, the
// cutting of the local file and the check for missing bytes all depend on it.
bool TFTPTransferTransaction::IsDownload() { return false; }

// The first source with an opinion wins: the site's mode, the default of the options, then the
// file name. Without a queue item there is no name to judge, and binary leaves the bytes
// unchanged.
TTransferMode TFTPTransferTransaction::GetTransferMode() {
  const TGlobalOptions& options = GlobalOptions();
  // A host's mode for the site comes before the options'.
  if (TSiteInformation* site = SiteInfo())
    if (const uint8_t mode = site->TransferMode; mode != tmAuto && mode <= tmLocal) return static_cast<TTransferMode>(mode);
  if (options.DefaultTransferMode != tmAuto) return options.DefaultTransferMode;
  if (!QueueItem) return tmBinary;
  const std::string& name = QueueItem->HasSource() ? QueueItem->Source().Name : QueueItem->Destination().Name;
  return options.IsASCIIFile(name) ? tmASCII : tmBinary;
}

void TFTPTransferTransaction::SetTransferType() {
  const TTransferMode mode = GetTransferMode();
  TFTPConnection* c = FTPConnection();
  TSiteInformation* site = SiteInfo();
  // Some servers do not keep the type from one transfer to the next. For them TYPE is sent each
  // time; for the others a type already in force saves the round trip.
  const bool persistent = !site || !site->Unsupported(ufPeristentXferMode);
  if (c && mode == c->TransferMode() && persistent) {
    Succeeded = true;
    return;
  }
  static constexpr const char* kLetters[] = {"I", "A", "I", "E", "L"};
  // Indexed by the mode, so the letters must stay in the order of the enum. A value beyond tmLocal
  // falls back to the binary letter.
  SendLine(std::string("TYPE ") + kLetters[mode <= tmLocal ? mode : tmBinary]);
  if (GetReply(true) == 2) {
    // Noted only once the server has agreed, because DoTransfer compares byte counts only when
    // this says binary.
    if (c) c->SetTransferMode(mode);
  } else {
    Flags |= tfTypeFailed;
    DoLog("Unable to set transfer mode, continuing anyway...", liError);
  }
}

bool TFTPTransferTransaction::UsePassive() {
  TSiteInformation* site = SiteInfo();
  return site && site->UsePassiveMode() && !site->Unsupported(ufPASVMode);
}

// Reaches beyond this transfer: UsePassive answers false for the site from now on, so later
// transfers go straight to the active mode.
void TFTPTransferTransaction::DisablePassive() {
  Flags |= tfPASVUnsupported;
  if (TSiteInformation* site = SiteInfo()) {
    site->UnsupportedFeatures |= FeatureBit(ufPASVMode);
    site->SetUsePassiveMode(false);
    site->SetUsePassiveModeOverRidden(true);
  }
}

void TFTPTransferTransaction::ParsePassiveReply(const std::string& text) {
  const uint32_t peer = Connection()->HostAddress();
  uint32_t address = 0;
  int32_t port = 0;
  // The caller has set Succeeded already; this method only takes it back when the reply cannot be
  // read.
  if (!ParsePassiveText(text, peer, address, port)) {
    Succeeded = false;
    return;
  }
  // The data connection goes where the control connection goes: a reply
  // naming another host must not send us (or our data) there.
  if (peer != 0 && address != peer)
    DebugLog("%s.ParsePassiveReply: the reply names %s; connecting to the server's own address",
             {ClassName(), std::string(inet_ntoa(in_addr{address}))}, 4);
  // The address in the reply counts only when the peer is unknown, which is 0 here.
  DataAddress.Address = peer != 0 ? peer : address;
  DataAddress.Port = port;
  // Over IPv6 the reply's IPv4 address means nothing: the control peer it is.
  const TNetAddress control = Connection()->PeerAddress();
  DataAddress.Peer6 = control.Family == AF_INET6 ? control : TNetAddress{AF_UNSPEC};
}

// Succeeded turns true only when the server has accepted PORT. Each step that fails closes the
// socket, so no listener is left over from a failed attempt.
SOCKET TFTPTransferTransaction::OpenActivePort() {
  Succeeded = false;
  if (Connection()->PeerAddress().Family == AF_INET6) return OpenExtendedActivePort();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = INADDR_ANY;
  // Port 0 lets the system choose a free port; getsockname then tells which one it is.
  local.sin_port = 0;
  int len = sizeof local;
  if (TSocketConnection::CloseSocketIfTrue(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0, s))
    return s;
  if (TSocketConnection::CloseSocketIfTrue(getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0, s))
    return s;
  // Listening starts before PORT is sent, because the server may connect as soon as it knows the
  // port.
  if (TSocketConnection::CloseSocketIfTrue(listen(s, 1) != 0, s)) return s;
  // The listener is bound to INADDR_ANY and has no address to announce. The local end of the
  // control connection has one, and it is the address from which this machine already talks to the
  // server.
  sockaddr_in control{};
  len = sizeof control;
  if (TSocketConnection::CloseSocketIfTrue(
          getsockname(Connection()->Socket(), reinterpret_cast<sockaddr*>(&control), &len) != 0, s))
    return s;
  SendLine(PortCommand(control.sin_addr.s_addr, ntohs(local.sin_port)));
  if (TSocketConnection::CloseSocketIfTrue(GetReply(true) != 2, s)) return s;
  Succeeded = true;
  return s;
}

SOCKET TFTPTransferTransaction::OpenExtendedActivePort() {
  // Listens on the control connection's own IPv6 address: the server
  // connects back to where it is talked to.
  sockaddr_storage control{};
  int len = sizeof control;
  TNetAddress local;
  if (getsockname(Connection()->Socket(), reinterpret_cast<sockaddr*>(&control), &len) != 0 ||
      !TNetAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&control), len, local))
    return INVALID_SOCKET;
  SOCKET s = socket(local.Family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_storage a{};
  len = local.ToSocketAddress(0, a);
  if (TSocketConnection::CloseSocketIfTrue(bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0, s)) return s;
  // getsockname takes the length as the room in the buffer. After bind it holds the size of one
  // address, so it is set to the full size again.
  len = sizeof a;
  uint16_t port = 0;
  TNetAddress bound;
  if (TSocketConnection::CloseSocketIfTrue(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
                                               !TNetAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&a), len,
                                                                               bound, &port),
                                           s))
    return s;
  if (TSocketConnection::CloseSocketIfTrue(listen(s, 1) != 0, s)) return s;
  SendLine(ExtendedPortCommand(local, port));
  if (TSocketConnection::CloseSocketIfTrue(GetReply(true) != 2, s)) {
    // Must come before another command, while ReplyCode still belongs to EPRT.
    if (IsCommandUnrecognized()) Flags |= tfPORTUnsupported;
    return s;
  }
  Succeeded = true;
  return s;
}

// Works on LastLine, so call it while that is still the 1xx of the transfer. The announced size
// can only raise the known one: with 1000 in the queue item, 1200 announced gives 1200 and is
// stored, while 800 or no announcement leaves 1000.
int64_t TFTPTransferTransaction::ExpectedSize() {
  if (!QueueItem) return 0;
  TSiteDescription& source = QueueItem->Source();
  const int64_t size = source.Size();
  if (source.SiteType != stFTPServer || LastLine.empty()) return size;
  const int64_t announced = AnnouncedTransferSize(LastLine);
  if (announced > size) {
    source.SetSize(announced);
    return announced;
  }
  return size;
}

// Clears the connection's abort mark, the transaction's own and Terminated together, since
// GetReply stops for a stop mark on the transaction and reading can end on the connection's.
// ResumeAbort puts them back.
void TFTPTransferTransaction::SuspendAbort() {
  TSocketConnection* c = Connection();
  SavedAborted = c && c->Aborted();
  savedTerminated_ = Terminated;
  if (SavedAborted) c->SetAborted(false);
  SetAborted(false);
  Terminated = false;
}

void TFTPTransferTransaction::ResumeAbort() {
  if (TSocketConnection* c = Connection(); c && SavedAborted) c->SetAborted(true);
  SetAborted(SavedAborted);
  // An abort counts as a termination too, even if Terminated was not yet set when the marks were
  // put aside.
  Terminated = SavedAborted || savedTerminated_;
}

// Reads the port from a reply such as "229 Entering Extended Passive Mode (|||2000|)". The
// character behind the parenthesis is the delimiter; it must stand there three times and close the
// number. The length test comes first so that these positions exist. An empty number, 0 and
// anything above 65535 are refused, and port is then left alone.
bool ParseExtendedPassiveText(const std::string& text, int32_t& port) {
  const size_t open = text.find('(');
  if (open == std::string::npos || open + 4 >= text.size()) return false;
  const char d = text[open + 1];
  if (d < 33 || d > 126 || text[open + 2] != d || text[open + 3] != d) return false;
  const size_t end = text.find(d, open + 4);
  if (end == std::string::npos || end == open + 4) return false;
  int64_t v = 0;
  if (!ParseDecimal(std::string_view(text).substr(open + 4, end - open - 4), v, 65535) || v == 0) return false;
  port = static_cast<int32_t>(v);
  return true;
}

// The first field is the address family, 1 for IPv4 and 2 for IPv6, so port 2000 on an IPv6
// address is sent as "|2|", the address, "|2000|".
std::string ExtendedPortCommand(const TNetAddress& address, int32_t port) {
  return Format("EPRT |%d|%s|%d|", address.Family == AF_INET6 ? 2 : 1, address.Text(), port);
}

// Stream and DataAddress must be in place, as the socket is built from both. The TLS fields have
// to be set before the caller connects or runs the socket, and they are set only if the server
// accepted PROT P.
std::unique_ptr<TTransferSocket> TFTPTransferTransaction::CreateDataSocket() {
  TInternetServer* server = GetServer();
  TSiteClassInformation* site = server ? server->SiteInformation() : nullptr;
  std::unique_ptr<TTransferSocket> s;
  if (IsDownload())
    s = std::make_unique<TDownloadSocket>(this, site, Stream, QueueItem ? QueueItem->Source().Size() : 0,
                                          DataAddress);
  else
    s = std::make_unique<TUploadSocket>(this, site, Stream, DataAddress);
  // PROT P: the data connection resumes the control connection's session.
  if (TFTPConnection* c = FTPConnection(); c && c->DataProtected() && c->TLS()) {
    s->TLSResumeFrom = c->TLS();
    if (TSiteInformation* info = SiteInfo()) s->TLSHostName = info->HostName();
  }
  return s;
}

// Works in stages: folder and type, data address, REST, the command, the data, the final reply. A
// stage that fails ends the method with Succeeded false. Once the try block is entered each way
// out runs cleanup, which drops the data socket first and then closes a listener it did not take
// over.
void TFTPTransferTransaction::DoTransfer(const std::string& command, int64_t restartOffset) {
  BytesTransferred = 0;
  DataTransferred = false;
  listenerHandedOver_ = false;
  bool epsv = false;
  // A name from a listing must not end the command and start another.
  if (!IsSafeCommandArgument(command)) {
    Succeeded = false;
    Flags |= tfFatal;
    ErrorText = "The file name holds a line break and cannot be sent";
    DoLog(ErrorText, liError);
    return;
  }
  if (!EnterFolder()) {
    Succeeded = false;
    if (ErrorText.empty() && !LastLine.empty()) ErrorText = ReplyErrorText(LastLine);
    return;
  }
  SetTransferType();

  bool passive = UsePassive();
  TSiteInformation* site = SiteInfo();
  // Over IPv6 PASV cannot name the address: EPSV, unless the server taught
  // us that it does not know it.
  if (passive && Connection()->PeerAddress().Family == AF_INET6 && !(site && site->EPSVUnsupported)) {
    SendLine("EPSV");
    int32_t port = 0;
    const int32_t replyClass = GetReply(true);
    if (replyClass == 2 && ParseExtendedPassiveText(LastLine, port)) {
      Succeeded = true;
      DataAddress.Kind = ctConnect;
      DataAddress.Port = port;
      DataAddress.Address = 0;
      DataAddress.Peer6 = Connection()->PeerAddress();
      // False only to skip the PASV step. The epsv flag turns it back to true after that, so that
      // no active port is opened either.
      passive = false;
      epsv = true;
    } else if (replyClass == 2) {
      Succeeded = false;
      passive = false;
      epsv = true;  // an unreadable 229: no data connection to make
    } else if (IsCommandUnrecognized()) {
      // passive is still true here, so PASV is tried next for this transfer, and the site spares
      // later ones the failed EPSV.
      if (site) site->EPSVUnsupported = true;
      DoLog("The server does not know EPSV; PASV from now on", liInformation);
    }
  }
  if (passive) {
    SendLine("PASV");
    if (GetReply(true) == 2) {
      Succeeded = true;
      DataAddress.Kind = ctConnect;
      // An unreadable 227 sets Succeeded to false while passive stays true, so no active port is
      // tried and the transfer ends below.
      ParsePassiveReply(LastLine);
    } else {
      Succeeded = false;
      // Only an unknown command switches passive mode off for the site. Any other refusal makes
      // just this one transfer active.
      if (IsCommandUnrecognized()) DisablePassive();
      passive = false;
    }
  }
  if (epsv) passive = true;
  if (!passive) {
    DataAddress.Kind = ctAccept;
    DataAddress.Port = 0;
    // For ctAccept the Address field carries the handle of the listening socket, not an IP
    // address; cleanup closes it from there.
    DataAddress.Address = OpenActivePort();
  }
  if (!Succeeded) {
    Flags |= tfConnectFailed;
    ErrorText = "Unable to open data socket";
    return;
  }

  std::unique_ptr<TTransferSocket> dataSocket;
  auto cleanup = [&] {
    dataSocket.reset();
    SendAborOnAbort = false;
    // Once handed over, the listener is closed by the data socket. Closing the handle again could
    // hit another socket that has been given the same number.
    if (!passive && !listenerHandedOver_) {
      SOCKET listener = DataAddress.Address;
      DoCloseSocket(listener);
      DataAddress.Address = INVALID_SOCKET;
    }
  };
  try {
    SendAborOnAbort = IsDownload();

    if (restartOffset > 0 && Stream) {
      // A download goes on at the actual end of the local file, whatever offset was asked for. An
      // upload skips what the server holds: with an offset of 1000, the first 1000 bytes of the
      // stream are not sent again.
      if (IsDownload()) {
        restartOffset = Stream->Size();
        Stream->Seek(0, soFromEnd);
      } else {
        Stream->SetPosition(restartOffset);
      }
    }
    if (restartOffset > 0) {
      SendLine(Format("REST %d", restartOffset));
      const int32_t replyClass = GetReply(true);
      // REST is complete only together with the command that follows, so its good answer is a 3xx,
      // such as 350.
      if (replyClass != 3) {
        // Only a server's answer says what it supports; a lost connection or
        // an abort says nothing about resuming.
        if (replyClass != 0) {
          if (TSiteInformation* site = SiteInfo()) site->UnsupportedFeatures |= FeatureBit(ufResume);
          // With ufResume recorded, the next TransferFile leaves out REST and transfers the whole
          // file.
          if (QueueItem) QueueItem->RetryNow = true;
          DoLog("Server unable to resume broken downloads", liError);
        }
        Succeeded = false;
        cleanup();
        return;
      }
    }

    StartOffset = restartOffset;
    dataSocket = CreateDataSocket();
    // A passive server may hold back its 1xx until the data connection exists, so connecting comes
    // before the command. In active mode the server connects to the listener later.
    if (passive) dataSocket->Connect();

    SendLine(command);
    const int32_t replyClass = GetReply(true);
    Succeeded = replyClass == 1;
    if (!Succeeded) {
      // A 5xx is a permanent refusal and is marked fatal; a 4xx may pass and gets no such mark.
      if (replyClass == 5) Flags |= tfFatal;
      if (replyClass != 0 || ErrorText.empty()) ErrorText = ReplyErrorText(LastLine);
      cleanup();
      return;
    }

    // The local file is cut back only now that the server accepted the
    // transfer: a refused RETR leaves the file the user had untouched.
    if (IsDownload() && Stream) {
      Stream->SetSize(restartOffset);
      // Opening creates the file, so an empty download still gives one.
      if (auto* file = dynamic_cast<TSafeFileStream*>(Stream); file && !file->IsOpen()) {
        char none = 0;
        file->Read(&none, 0);
      }
    }

    const bool fromServer = QueueItem && QueueItem->Source().SiteType == stFTPServer;
    // Taken now because LastLine still holds the 1xx line; the final reply will replace it.
    const int64_t announced = fromServer ? AnnouncedTransferSize(LastLine) : 0;
    dataSocket->TotalSize = ExpectedSize();
    // Set before Execute, so that an exception thrown there does not make cleanup close the
    // listener as well.
    if (!passive) listenerHandedOver_ = true;
    dataSocket->Execute();
    DebugLog("%s.DoTransfer(TransferSocket Executed)", {ClassName()}, 8);
    DataTransferred = dataSocket->DataTransferred;
    if (DataTransferred && QueueItem) {
      // Bytes have reached the destination, so the earlier collision choice and what was known
      // about that file no longer hold.
      QueueItem->CollisionAction = caUnknown;
      QueueItem->Destination().SetInfoValid(false);
    }

    if (Succeeded) {
      DebugLog("%s.DoTransfer(Getting Reply)", {ClassName()}, 8);
      int32_t finalClass = 0;
      {
        // An abort raised during the data phase would stop this read at once, and the final reply
        // would be taken for the answer to the next command.
        TAbortSuspension suspended(*this);
        finalClass = GetReply(true);
      }
      Succeeded = finalClass == 2;
      // After class 0 no answer came, and the text left by whatever stopped the read says more
      // than LastLine, which is still the 1xx.
      if (!Succeeded && finalClass != 0) ErrorText = ReplyErrorText(LastLine);
      // In image mode (as the server acknowledged it) the bytes are the
      // file's bytes: less than the server announced is a cut-off file,
      // whatever the final reply says.
      TFTPConnection* c = FTPConnection();
      const bool image = c && c->TransferMode() == tmBinary;
      if (Succeeded && IsDownload() && image && announced > 0 && dataSocket->Position < announced) {
        Succeeded = false;
        ErrorText = Format("Transfer incomplete: %d of %d bytes received", dataSocket->Position, announced);
        DoLog(ErrorText, liError);
      }
      if (Succeeded) {
        std::string rate;
        dataSocket->FormatRateText(rate, 0);
        DoLog(rate, liInformation);
        if (QueueItem) QueueItem->DataTransferRate = static_cast<int32_t>(dataSocket->GetRate());
        // Position counts from the start of the file: a transfer resumed at 400 that ends at 1000
        // has moved 600 bytes.
        BytesTransferred = dataSocket->Position - StartOffset;
      }
    }
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  DebugLog("%s.DoTransfer(TransferSocket Freed)", {ClassName()}, 8);
  DebugLog("%s.DoTransfer(Exiting)", {ClassName()}, 8);
}

void TFTPTransferTransaction::PostTransfer() {
  if (!QueueItem) return;
  TSiteDescription& source = QueueItem->Source();
  TSiteDescription& destination = QueueItem->Destination();
  // An upload that failed after some bytes still changed the folder, so it passes. An empty file
  // moves no data and passes only if the transfer succeeded.
  if (!DataTransferred && !(Succeeded && source.Size() == 0)) return;
  // A file was written into the folder: its listing is out of date.
  MarkFolder(Folder, true);
  TSiteInformation* site = SiteInfo();
  if (!site || !site->PreserveUploadTimeStamps() || site->Unsupported(ufTimeStamping)) return;
  const double date = source.Date();
  if (date == 0) return;
  const std::string path = destination.Folder() + destination.Name;
  if (!IsSafeCommandArgument(path)) return;
  // MDTM with a time in front of the path asks the server to set it. The time is 14 digits, from
  // the year down to the seconds.
  SendLine(Format("MDTM %s %s", FormatDateTimeText("%Y%m%d%H%M%S", date), path));
  // The answer does not touch Succeeded: the file has been sent whether or not its time could be
  // set. Only an unknown command is remembered, so that it is not tried again.
  GetReply(true);
  if (IsCommandUnrecognized()) {
    DoLog("Server does not support the changing of timestamps", liInformation);
    site->UnsupportedFeatures |= FeatureBit(ufTimeStamping);
  }
}

// ---------------------------------------------------------------------------
// The file transfers

namespace {

void LogStream(TFTPTransferTransaction& t) {
  // Asked first so that the size is not fetched for a message nobody logs. The stream must be set.
  if (DebugEnabled(8))
    DebugLog("%s.Execute. StreamCreated = %d. %s.Size = %d",
             {t.ClassName(), static_cast<int32_t>(t.OwnsStream), t.Stream->ClassName(), t.Stream->Size()}, 8);
}

}  // namespace

// Opens or borrows the local stream, works out where to resume, lets DoTransfer do the exchange
// and then updates the file time and the statistics. An owned stream is released on each way out,
// also after an exception.
void TFTPFileTransferTransaction::TransferFile(bool download) {
  if (!QueueItem) {
    Succeeded = false;
    ErrorText = "No file to transfer";
    return;
  }
  TSiteDescription& local = download ? QueueItem->Destination() : QueueItem->Source();
  TSiteDescription& remote = download ? QueueItem->Source() : QueueItem->Destination();
  if (local.Stream()) {
    Stream = local.Stream();
    OwnsStream = false;
  } else if (download) {
    // OPEN_ALWAYS keeps what an existing file holds, which a resume needs. Cutting it back is left
    // to DoTransfer.
    Stream = new TSafeFileStream(local.FullPath(), fmOpenWrite | fmShareDenyNone, OPEN_ALWAYS);
    OwnsStream = true;
  } else {
    Stream = new TSafeFileStream(local.FullPath(), fmOpenRead | fmShareDenyNone, OPEN_EXISTING);
    OwnsStream = true;
  }
  try {
    // A local file that is gone fails here, before STOR would empty the
    // server's copy.
    if (!download && OwnsStream) {
      // Reading zero bytes moves no data but makes the stream open its file, so a missing file is
      // noticed now.
      char none = 0;
      Stream->Read(&none, 0);
    }
    LogStream(*this);
    int64_t restartOffset = 0;
    // A download resumes after what the local file holds, an upload after
    // what the server holds.
    // A server known to refuse REST gets a whole transfer: the attempt after
    // a refusal starts from the first byte (a download is cut back to 0 once
    // RETR is accepted), so no partial file is left behind.
    TSiteInformation* learnt = SiteInfo();
    const bool canResume = !(learnt && learnt->Unsupported(ufResume));
    if (QueueItem->CollisionAction == caResume && canResume && !download && QueueItem->ResumeFromServerSize) {
      // Only a server copy that can be a start of the local file is continued;
      // anything else is replaced whole.
      const int64_t held = ServerFileSize(remote.Name);
      const int64_t whole = Stream->Size();
      // With 1000 bytes here, 400 on the server resumes at 400. An unknown size (-1) or 1200
      // cannot be a beginning of this file and gives 0, a whole upload.
      remote.SetSize(held >= 0 && held <= whole ? held : 0);
      if (held >= 0 && held == whole) {
        // Nothing is left to send; STOR would only touch the file.
        DoLog("The server's file is complete already", liInformation);
        Succeeded = true;
        FreeStream();
        return;
      }
    }
    // In all other cases the offset stays 0 and DoTransfer sends no REST.
    if (QueueItem->CollisionAction == caResume && canResume)
      restartOffset = download ? Stream->Size() : remote.Size();
    DoTransfer((download ? "RETR " : "STOR ") + ServerPath(Folder, remote.Name), restartOffset);
    TSiteInformation* site = SiteInfo();
    if (download && site && site->PreserveDownloadTimeStamps()) {
      const double date = remote.Date();
      auto* file = dynamic_cast<TSafeFileStream*>(Stream);
      // The time is set through the open handle, so this has to happen before FreeStream.
      if (date != 0 && file && file->IsOpen()) SetFileModified(file->Handle(), date);
    }
  } catch (...) {
    FreeStream();
    throw;
  }
  FreeStream();
  TSiteInformation* site = SiteInfo();
  if (!Succeeded || !site) return;
  // Several connections of one site finish transfers at once.
  platform::Guard statsGuard(site->LockObject());
  // BytesTransferred leaves out the part a resume skipped, so the totals count bytes moved and not
  // file sizes.
  TSiteStatistics& stats = site->Statistics();
  const int32_t rate = QueueItem->DataTransferRate;
  if (download) {
    stats.BytesDownloaded += BytesTransferred;
    ++stats.FilesDownloaded;
    if (stats.MaxRateDownload() < rate) stats.SetMaxRateDownload(rate);
  } else {
    stats.BytesUploaded += BytesTransferred;
    ++stats.FilesUploaded;
    if (stats.MaxRateUpload() < rate) stats.SetMaxRateUpload(rate);
  }
}

// Answers -1 whenever there is no usable size: an unsafe path, a folder that could not be entered,
// a refusal or a reply without digits. The folder comes first because the path may be relative to
// it.
int64_t TFTPFileTransferTransaction::ServerFileSize(const std::string& name) {
  const std::string path = ServerPath(Folder, name);
  if (!IsSafeCommandArgument(path) || !EnterFolder()) return -1;
  // Servers may refuse SIZE in ASCII mode.
  SetTransferType();
  SendLine("SIZE " + path);
  // The number starts at index 4, behind the code and a blank: "213 1234" gives 1234. A line
  // shorter than five characters has nothing there.
  if (GetReply(true) != 2 || LastLine.size() < 5) return -1;
  int64_t size = -1;
  size_t length = 0;
  if (!ParseLeadingDecimal(std::string_view(LastLine).substr(4), size, length) || length == 0) return -1;
  return size;
}

void TFTPDownloadTransaction::Execute() { TransferFile(true); }

void TFTPUploadTransaction::Execute() {
  TransferFile(false);
  // Runs after a failed upload too, and decides for itself whether anything was written.
  PostTransfer();
}

// ---------------------------------------------------------------------------
// TFTPServer

void TFTPServer::Download(TSocketConnection* connection, TTransferQueueItem* item) {
  // The transaction's folder is the one on the server, which for a download belongs to the source.
  ManageTransaction(TTransaction::Create<TFTPDownloadTransaction>(connection, item, item->Source().Folder()));
}

void TFTPServer::Upload(TSocketConnection* connection, TTransferQueueItem* item) {
  // For an upload the server's side is the destination, so its folder is the one to work in and to
  // mark afterwards.
  ManageTransaction(TTransaction::Create<TFTPUploadTransaction>(connection, item, item->Destination().Folder()));
}

}  // namespace ferlo
