#include "net/transfer_socket.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "net/intervals.h"
#include "net/winsock.h"
#include "platform/system.h"
#include "rtl/debug_log.h"
#include "rtl/format.h"
#include "rtl/stream.h"
#include "storage/safe_file_stream.h"
#include "storage/site_information.h"

namespace ferlo {

using namespace platform;

namespace {

constexpr int32_t kConnectMask = FD_WRITE | FD_CONNECT | FD_CLOSE;  // 50
// How long an upload's TLS close waits for the peer's.
constexpr uint32_t kTLSCloseWaitMilliseconds = 5000;
constexpr int32_t kAcceptMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;  // 59

// The overlapped call has not finished yet (or nothing failed).
bool StillPending(int error) { return error == 0 || error == ERROR_IO_INCOMPLETE || error == ERROR_IO_PENDING; }

// The system's text of a failed pass. Socket errors are WinSock numbers here,
// and the system has no texts of its own for them.
std::string TransferErrorText(int code) { return WinSockErrorText(code); }

// a * b / c rounded to the nearest, as MulDiv, but without its 32-bit range:
// a and b are at most 2^63 and 2^32, c is above 0.
uint64_t MulDiv64(uint64_t a, uint64_t b, uint64_t c) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b + c / 2;
  const unsigned __int128 q = p / c;
  return q > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(q);
}

}  // namespace

std::string ConnectTypeName(TConnectType value) {
  switch (value) {
    case ctConnect: return "ctConnect";
    case ctAccept: return "ctAccept";
    case ctConnected: return "ctConnected";
  }
  return Format("%d", static_cast<int32_t>(value));
}

// ---------------------------------------------------------------------------
// TTransferSocket

TTransferSocket::TTransferSocket(TTransaction* transaction, TSiteClassInformation* site, TStream* stream,
                                 int64_t totalSize, const TDataAddress& address)
    : Transaction(transaction) {
  Overlapped = WSAOVERLAPPED{};
  TSocketConnection* c = Transaction ? Transaction->Connection() : nullptr;
  if (c) c->SetTransferSocket(this);
  Position = stream ? stream->Position() : 0;
  ConnectType = address.Kind;
  Address = address.Address;
  Port = address.Port;
  Peer6 = address.Peer6;
  SiteInformation = site;
  TotalSize = totalSize;
  Stream = stream;
  if (ConnectType == ctConnected) {
    // The socket is ours from now on; the connection must not read from it
    // or close it (its handle number may later belong to another socket).
    givenSocket_ = Address;
    if (c) c->HandOverSocket(givenSocket_);
  }
}

TTransferSocket::~TTransferSocket() {
  // A socket that Execute never reached (or left after an exception) is not
  // leaked.
  DoCloseSocket(Socket);
  DoCloseSocket(givenSocket_);
  if (Transaction) {
    if (TSocketConnection* c = Transaction->Connection(); c && c->TransferSocket() == this)
      c->SetTransferSocket(nullptr);
  }
}

uint32_t TTransferSocket::GetMaxSpeed() { return 0; }

uint32_t TTransferSocket::ChunkSize() {
  const uint32_t pass = static_cast<uint32_t>(std::max<int32_t>(PassSize, 1));
  const uint32_t limit = GetMaxSpeed();
  return limit == 0 || limit > pass ? pass : limit;
}

void TTransferSocket::Connect() {
  if (DebugEnabled(2)) DebugLog("TTransferSocket.Connect(%s)", {ConnectTypeName(ConnectType)}, 2);
  switch (ConnectType) {
    case ctConnect: {
      int32_t errorCode = 0;
      connectDone_ = false;
      connectError_ = 0;
      const bool ok = Peer6.Family == AF_INET6
                          ? TSocketConnection::ConnectSocketTo(Peer6, Port, errorCode, Socket, kConnectMask, &SocketEvent)
                          : TSocketConnection::ConnectSocket(Address, Port, errorCode, Socket, kConnectMask, &SocketEvent);
      Connected = ok && errorCode == 0;
      if (ok && errorCode == WSAEWOULDBLOCK) {
        // Other events (a reply on the control connection) may end a wait
        // before the connect has.
        while (!connectDone_ && !Transaction->Terminated && Socket != INVALID_SOCKET)
          if (!ProcessEvents() && waitFailed_) break;
        // A refused or unfinished connect is no data connection. (A peer
        // that sent everything and closed at once still is one.)
        Connected = connectDone_ && connectError_ == 0;
        if (!Connected) {
          Connected = false;
          TTransaction::CloseSocketIfTrue(true, Socket);
        }
      }
      break;
    }
    case ctAccept:
      Socket = static_cast<SOCKET>(Address);
      Accept();
      break;
    case ctConnected:
      Socket = givenSocket_;
      givenSocket_ = INVALID_SOCKET;
      Connected = Socket != INVALID_SOCKET;
      break;
  }
  // TLS reads records whichever way the file goes.
  const int32_t mask = GetEventMask() | (MayBypassBuffer() ? 0 : FD_READ);
  const bool selected = Socket != INVALID_SOCKET && WSAEventSelect(Socket, &SocketEvent, mask) == 0;
  TTransaction::CloseSocketIfTrue(!selected, Socket);
  Transaction->Succeeded = selected;
}

bool TTransferSocket::StartTLS() {
  TLS = TTLSLayer::CreateClient(Socket, TLSHostName, TLSResumeFrom);
  for (;;) {
    const TTLSLayer::TStep step = TLS->Handshake();
    if (step == TTLSLayer::tsDone) break;
    if (step == TTLSLayer::tsFailed || Transaction->Terminated || Socket == INVALID_SOCKET) {
      if (step == TTLSLayer::tsFailed) Transaction->ErrorText = TLS->ErrorText();
      DebugLog("TTransferSocket.StartTLS failed: %s", {TLS->ErrorText()}, 2);
      TTransaction::CloseSocketIfTrue(true, Socket);
      Connected = false;
      return false;
    }
    ProcessEvents();
    if (waitFailed_) {
      TTransaction::CloseSocketIfTrue(true, Socket);
      Connected = false;
      return false;
    }
  }
  DebugLog("TTransferSocket.StartTLS: %s%s", {TLS->Description(), std::string(TLS->SessionReused() ? ", resumed" : "")}, 3);
  return true;
}

int TTransferSocket::TLSPass(char* buffer, int length, bool write) {
  for (;;) {
    const int n = write ? TLS->Write(buffer, length) : TLS->Read(buffer, length);
    if (n > 0 && !write) {
      // A read gives one record at most: the records that are here already
      // fill the same pass, so the file gets one write for many of them. What
      // stops the filling (the end, a fault) is met again by the next pass.
      int total = n;
      while (total < length) {
        const int more = TLS->Read(buffer + total, length - total);
        if (more <= 0) break;
        total += more;
      }
      return total;
    }
    if (n >= 0) return n;
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      Transaction->Succeeded = false;
      Transaction->ErrorText = TLS->ErrorText();
      return -1;
    }
    ProcessEvents();
    if (Transaction->Terminated || waitFailed_ || Socket == INVALID_SOCKET) return 0;
  }
}

void TTransferSocket::Accept() {
  Transaction->Succeeded = false;
  if (WSAEventSelect(Socket, &SocketEvent, kAcceptMask) != 0) {
    TTransaction::CloseSocketIfTrue(true, Socket);
    return;
  }
  Connected = false;
  // Only the control connection's peer may open the data connection: anyone
  // else who reaches the port would read or write the file.
  TSocketConnection* control = Transaction->Connection();
  const uint32_t expected = control ? control->HostAddress() : 0;
  const TNetAddress expected6 = control ? control->PeerAddress() : TNetAddress{};
  auto acceptPeer = [&]() -> SOCKET {
    sockaddr_storage from{};
    int length = sizeof from;
    const SOCKET s = accept(Socket, reinterpret_cast<sockaddr*>(&from), &length);
    TNetAddress peer;
    const bool named = TNetAddress::FromSocketAddress(reinterpret_cast<sockaddr*>(&from), length, peer);
    if (s == INVALID_SOCKET) return s;
    if (expected6.Family == AF_INET6 ? named && peer == expected6
                                     : expected == 0 || (named && peer.Family == AF_INET && peer.IPv4() == expected))
      return s;
    DebugLog("TTransferSocket.Accept: data connection from %s refused", {peer.Text()}, 2);
    closesocket(s);
    WSASetLastError(WSAEWOULDBLOCK);
    return INVALID_SOCKET;
  };
  SOCKET accepted = INVALID_SOCKET;
  // No pauses around the attempts: a peer not there yet is awaited through
  // FD_ACCEPT.
  for (;;) {
    accepted = acceptPeer();
    const int error = accepted == INVALID_SOCKET ? WSAGetLastError() : 0;
    if (accepted == INVALID_SOCKET) {
      if (error != WSAEWOULDBLOCK) break;
      ProcessEvents();
      if (Connected) accepted = acceptPeer();
    }
    // Connected only with a socket in hand: any event on the listening socket
    // marks it connected.
    Connected = accepted != INVALID_SOCKET;
    if (Connected || Transaction->Terminated || waitFailed_ || Socket == INVALID_SOCKET) break;
  }
  if (accepted == INVALID_SOCKET || Transaction->Terminated) {
    DoCloseSocket(accepted);
    DoCloseSocket(Socket);
    Connected = false;
  } else {
    DoCloseSocket(Socket);
    Socket = accepted;
  }
}

void TTransferSocket::Execute() {
  DebugLog("%s.Execute", {ClassName()}, 5);
  if (Socket == INVALID_SOCKET) Connect();
  if (Socket == INVALID_SOCKET) {
    Transaction->Succeeded = false;
    Transaction->Flags |= tfHostNotFound;
    Transaction->ErrorText = "Unable to establish connection";
    return;
  }
  // After the transfer command: a server starts its side of the handshake
  // only then.
  if (TLSResumeFrom && !TLS && !StartTLS()) {
    Transaction->Succeeded = false;
    if (Transaction->ErrorText.empty()) Transaction->ErrorText = "TLS handshake failed on the data connection";
    return;
  }
  StartPosition = Position = Stream->Position();
  EndTick = 0;
  StartTick = GetTickCount();
  DoProgress(psBegin, TotalSize, Position);
  SpeedCheckPosition = Position;
  SpeedCheckTick = GetTickCount();
  errno = 0;
  WSASetLastError(0);
  DoTransfer();
  // 0 means running.
  EndTick = std::max<uint32_t>(GetTickCount(), 1);
  if (!Transaction->GetAborted()) DoProgress(psFinished, TotalSize, Position);
  if (TLS && Socket != INVALID_SOCKET) CloseTLS();
  DoCloseSocket(Socket);
}

void TTransferSocket::CloseTLS() {
  // What the peer sent and nobody read (TLS 1.3 session tickets during an
  // upload) would turn the close into a reset, and a server would lose the
  // end of the file with it.
  char scrap[16384];
  while (TLS->Read(scrap, sizeof scrap) > 0) {
  }
  if (!(GetEventMask() & FD_WRITE)) return;
  // The peer learns that the file is whole, not cut off, and has read it all
  // once it closes too.
  TLS->Close();
  shutdown(Socket, SD_SEND);
  for (uint32_t waited = 0; waited < kTLSCloseWaitMilliseconds;) {
    const int n = recv(Socket, scrap, sizeof scrap, 0);
    if (n > 0) continue;
    if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) break;
    if (WaitAny({&SocketEvent}, 100) == kWaitTimeout) waited += 100;
    WSANETWORKEVENTS ne{};
    if (WSAEnumNetworkEvents(Socket, nullptr, &ne) != 0) break;
  }
}

bool TTransferSocket::HandleSocketEvents() {
  LastEventKind = 0;
  if (Socket == INVALID_SOCKET) {
    DebugLogText("TTransferSocket.HandleSocketEvents(Invalid Socket)", 8);
    return false;
  }
  WSANETWORKEVENTS ne{};
  if (WSAEnumNetworkEvents(Socket, nullptr, &ne) != 0) {
    if (WSAGetLastError() != WSAENOTCONN) {
      TTransaction::CloseSocketIfTrue(true, Socket);
      return false;
    }
    ne = WSANETWORKEVENTS{};
    ne.lNetworkEvents = FD_CLOSE;
  }
  Connected = true;
  bool result = false;
  int32_t errorCode = 0;
  if (ne.lNetworkEvents & FD_READ) {
    result = true;
    errorCode = ne.iErrorCode[FD_READ_BIT];
    LastEventKind = 2;
  }
  if (ne.lNetworkEvents & FD_WRITE) {
    result = true;
    errorCode = ne.iErrorCode[FD_WRITE_BIT];
    LastEventKind = 2;
  }
  if (ne.lNetworkEvents & FD_ACCEPT) {
    result = true;
    errorCode = ne.iErrorCode[FD_ACCEPT_BIT];
    LastEventKind = 1;
  }
  if (ne.lNetworkEvents & FD_CONNECT) {
    result = true;
    errorCode = ne.iErrorCode[FD_CONNECT_BIT];
    LastEventKind = 1;
    connectDone_ = true;
    connectError_ = errorCode;
    // A refused connect is not a connection.
    if (errorCode != 0) Connected = false;
  }
  if (ne.lNetworkEvents & FD_CLOSE) {
    result = true;
    errorCode = ne.iErrorCode[FD_CLOSE_BIT];
    LastEventKind = 1;
    // A close before the connect was reported: it never was made.
    if (!connectDone_) {
      connectDone_ = true;
      connectError_ = errorCode != 0 ? errorCode : WSAECONNREFUSED;
    }
    Connected = false;
  }
  DebugLog("TTransferSocket.HandleSocketEvents = %d (Events = %d, ErrorCode = %d)",
           {static_cast<int32_t>(result), ne.lNetworkEvents, errorCode}, 8);
  if (errorCode != 0 && Transaction) Transaction->ErrorText = WinSockErrorText(errorCode);
  return result;
}

bool TTransferSocket::ProcessEvents() {
  TSocketConnection* c = Transaction->Connection();
  waitFailed_ = false;
  bool result = false;
  int64_t waited = 0;
  for (;;) {
    const uint32_t r = WaitAny({&c->AbortEvent(), &OverlappedEvent, &SocketEvent, &c->SocketEvent()}, kEventWaitMilliseconds);
    DebugLog("TTransferSocket.ProcessEvents, WaitResult = %d, TimeWaited = %d", {r, waited}, 8);
    switch (r) {
      case 0:
        Transaction->Abort();
        return result;
      case 1:
        return result;
      case 2:
        result = HandleSocketEvents();
        if (Socket == INVALID_SOCKET) {
          DebugLogText("fSocket = INVALID_SOCKET", 5);
          return result;
        }
        break;
      case 3:
        // Without a socket (handed over to us, or closed) nothing resets the
        // connection's manual-reset event: a signal left on it would spin.
        if (c->Socket() == INVALID_SOCKET)
          c->SocketEvent().Reset();
        else
          result = c->HandleSocketEvents();
        break;
      case kWaitTimeout: {
        waited += kEventWaitMilliseconds;
        const int64_t limit = static_cast<int64_t>(c->GetResponseTimeOut()) * 1000;
        if (limit > 0 && waited >= limit) {
          Transaction->Flags |= tfTimedOut;
          Transaction->Succeeded = false;
          Transaction->Terminated = true;
          return result;
        }
        DoProgress(psRunning, TotalSize, Position);
        break;
      }
      default:
        waitFailed_ = true;
        return false;
    }
    if (result) return true;
  }
}

void TTransferSocket::DoProgress(TProgressStage stage, int64_t totalSize, int64_t position) {
  if (stage == psRunning && GetTickCount() - LastProgressTick < kProgressIntervalMilliseconds) return;
  Transaction->DoProgress(stage, totalSize, position);
  LastProgressTick = GetTickCount();
}

bool TTransferSocket::CheckAborted() {
  if (Transaction->Terminated) return true;
  TSocketConnection* c = Transaction->Connection();
  // A pause resets the event, so the connection's flag counts as well.
  if (c->Aborted() || c->AbortEvent().IsSet()) Transaction->Abort();
  return Transaction->Terminated;
}

bool TTransferSocket::CheckSpeedLimit() {
  if (Position <= SpeedCheckPosition) return false;
  const uint32_t limit = GetMaxSpeed();
  if (limit == 0) return false;
  const uint64_t due = MulDiv64(static_cast<uint64_t>(Position - SpeedCheckPosition), 1000, limit);
  const uint32_t spent = GetTickCount() - SpeedCheckTick;
  if (due <= spent) return false;
  const uint64_t delay = due - spent;
  const bool aborted =
      Transaction->Connection()->PauseAndCheckForAbortion(static_cast<uint32_t>(std::min<uint64_t>(delay, 1000)), this);
  SpeedCheckPosition = Position;
  SpeedCheckTick = GetTickCount();
  // An abort that ended the pause is the transaction's abort, not the end of
  // the file.
  if (aborted && !Transaction->Terminated) Transaction->Abort();
  return aborted;
}

void TTransferSocket::PauseProgress() { DoProgress(psRunning, TotalSize, Position); }

uint32_t TTransferSocket::GetElapsed() const {
  return EndTick != 0 ? EndTick - StartTick : GetTickCount() - StartTick;
}

uint32_t TTransferSocket::GetRate() const {
  const uint32_t elapsed = GetElapsed();
  const int64_t bytes = Position - StartPosition;
  if (elapsed == 0 || bytes <= 0) return 0;
  const uint64_t rate = MulDiv64(static_cast<uint64_t>(bytes), 1000, elapsed);
  return static_cast<uint32_t>(std::min<uint64_t>(rate, std::numeric_limits<uint32_t>::max()));
}

void TTransferSocket::FormatRateText(std::string& text, int64_t extra) const {
  const int64_t bytes = Position - StartPosition + extra;
  const float seconds = static_cast<float>(GetElapsed()) / 1000.0f;
  const float kbps = seconds > 0 ? static_cast<float>(static_cast<double>(bytes) / 1024.0 / seconds) : 0.0f;
  text = Format("Transferred %.0n bytes in %f seconds (%f KB/s)", static_cast<double>(bytes), seconds, kbps);
}

bool TTransferSocket::CompleteOverlapped(const char* className, uint32_t& count) {
  count = 0;
  if (!StillPending(WSAGetLastError())) return false;
  for (;;) {
    ProcessEvents();
    uint32_t flags = 0;
    if (WSAGetOverlappedResult(Socket, &Overlapped, &count, false, &flags)) return true;
    if (Transaction->Terminated) return true;
    const int error = WSAGetLastError();
    if (DebugEnabled(8))
      DebugLog("%s.DoTransfer. WSAGetOverlappedResult Failed, WSAResult = %d", {className, error}, 8);
    if (StillPending(error)) continue;
    // The socket was closed under the transfer: the caller judges from
    // Position and the reply.
    return error == WSAENOTSOCK;
  }
}

namespace {

// FERLO_ZERO_COPY: 1 on, 0 off, "inverted" the opposite of the socket's own
// choice (so one run covers the paths the default leaves out), anything else
// leaves it to the socket.
int ZeroCopyFromEnvironment() {
  static const int choice = [] {
    const std::string v = platform::GetEnvironmentVariable("FERLO_ZERO_COPY");
    return v == "1" ? 1 : v == "0" ? 0 : v == "inverted" ? 2 : -1;
  }();
  return choice;
}

}  // namespace

bool TTransferSocket::ZeroCopyAllowed() {
  const int chosen = ZeroCopyFromEnvironment();
  // A speed limit counts and paces every pass from the buffer; TLS must see
  // every byte.
  return (chosen < 0 ? ZeroCopy : chosen == 2 ? !ZeroCopy : chosen == 1) && Stream && GetMaxSpeed() == 0 && MayBypassBuffer();
}

int TTransferSocket::LocalFileOf(TStream* stream, bool opening) {
  if (auto* safe = dynamic_cast<TSafeFileStream*>(stream)) {
    if (!safe->IsOpen() && opening) {
      try {
        // Opens the file as the first read would.
        char none;
        safe->Read(&none, 0);
      } catch (...) {
        return -1;  // the buffered pass reports it
      }
    }
    return safe->IsOpen() ? safe->Handle() : -1;
  }
  if (auto* handle = dynamic_cast<THandleStream*>(stream)) return handle->Handle();
  return -1;
}

void TTransferSocket::PreparePasses() {
  Overlapped = WSAOVERLAPPED{};
  Overlapped.hEvent = &OverlappedEvent;
  // The buffer stays with the object: a transfer left pending by an abort
  // still names it until the socket is closed.
  Buffer.assign(static_cast<size_t>(std::max<int32_t>(PassSize, 1)), 0);
}

void TTransferSocket::FailLocalStream(const char* className, const char* text) {
  DebugLog("%s.DoTransfer Failed. LastError = %d", {className, errno}, 6);
  Transaction->Succeeded = false;
  Transaction->ErrorText = text;
}

void TTransferSocket::ReportError(const char* className) {
  const int code = WSAGetLastError();
  DebugLog("%s.DoTransfer Failed. LastError = %d", {className, code}, 6);
  Transaction->Succeeded = false;
  Transaction->ErrorText = TransferErrorText(code);
}

// ---------------------------------------------------------------------------
// TDownloadSocket

TDownloadSocket::TDownloadSocket(TTransaction* transaction, TSiteClassInformation* site, TStream* stream,
                                 int64_t totalSize, const TDataAddress& address)
    : TTransferSocket(transaction, site, stream, totalSize, address) {
  PassSize = DownloadBufferSize;
  ZeroCopy = true;
}

int32_t TDownloadSocket::GetEventMask() { return FD_READ | FD_CONNECT | FD_CLOSE; }

uint32_t TDownloadSocket::GetMaxSpeed() { return SiteInformation ? SiteInformation->MaxDownloadSpeedInBPS() : 0; }

int TDownloadSocket::ZeroCopyFile() {
  if (!ZeroCopyAllowed()) return -1;
  // Only a file the transaction opened: opening here would create it with
  // the stream's rules unseen. Pipes and devices take the buffered passes.
  windows_.clear();
  file_ = Stream;
  while (auto* window = dynamic_cast<TDirectFileWindow*>(file_)) {
    if (windows_.size() >= 8) return -1;  // no chain is that deep
    windows_.push_back(window);
    file_ = window->DirectFile();
  }
  const int file = LocalFileOf(file_, false);
  return platform::IsRegularFile(file) ? file : -1;
}

void TDownloadSocket::Moved(int64_t count) {
  if (count <= 0) return;
  DataTransferred = true;
  Position += count;
  for (TDirectFileWindow* window : windows_) window->WroteDirectly(count);
  if (auto* safe = dynamic_cast<TSafeFileStream*>(file_)) safe->WroteDirectly();
}

namespace {

// Less room than this is not worth a direct pass of its own (two calls into
// the kernel): those bytes take a buffered pass.
constexpr int64_t kLeastDirectPass = 16384;

}  // namespace

bool TDownloadSocket::SplicePass(SocketToFile& channel, int file, uint32_t chunk, bool& fallBack, uint32_t& buffered) {
  uint32_t written = 0;
  buffered = 0;
  if (!windows_.empty()) {
    // Past the bound the stream judges the bytes (it drops a body's excess).
    int64_t room = std::numeric_limits<int64_t>::max();
    for (TDirectFileWindow* window : windows_) room = std::min(room, window->DirectRoom());
    const int64_t least = std::min<int64_t>(kLeastDirectPass, chunk);
    if (room < least) {
      // The streams short of room say how the bytes go meanwhile.
      uint32_t step = std::numeric_limits<uint32_t>::max();
      for (TDirectFileWindow* window : windows_)
        if (window->DirectRoom() < least) step = std::min(step, window->BufferedStep());
      if (step == 0)
        fallBack = true;
      else
        buffered = std::min(step, chunk);
      return true;
    }
    chunk = static_cast<uint32_t>(std::min<int64_t>(chunk, room));
  }
  for (;;) {
    if (channel.Receive(Socket, file, chunk, &written) == 0) break;
    const int error = WSAGetLastError();
    if (error == WSAEOPNOTSUPP) {
      DebugLogText("TDownloadSocket.DoTransfer: the file cannot take the bytes directly; buffered passes", 5);
      fallBack = true;
      Moved(written);
      // What left the socket but did not reach the file goes the usual way:
      // a file that refuses it (a full disk) fails the transfer there.
      const uint32_t held = channel.TakeHeld(Buffer.data(), static_cast<uint32_t>(Buffer.size()));
      const int64_t count = held > 0 ? Stream->Write(Buffer.data(), held) : 0;
      if (count > 0) {
        DataTransferred = true;
        Position += count;
      }
      if (count < static_cast<int64_t>(held) || channel.Held() > 0) {
        FailLocalStream("TDownloadSocket", "Stream write error");
        return false;
      }
      break;
    }
    if (error == WSAEWOULDBLOCK) {
      ProcessEvents();
      if (Transaction->Terminated || waitFailed_) return false;
      continue;
    }
    // The socket was closed under the transfer: the caller judges.
    if (error == WSAENOTSOCK) return false;
    ReportError("TDownloadSocket");
    return false;
  }
  if (!fallBack) {
    if (DebugEnabled(8)) DebugLog("TDownloadSocket.DoTransfer(BytesTransferred = %d)", {written}, 8);
    // Nothing moved: the peer closed the connection, the normal end.
    if (written == 0) return false;
    Moved(written);
  }
  if (!Transaction->GetAborted()) DoProgress(psRunning, TotalSize, Position);
  return !Transaction->Terminated && !CheckSpeedLimit();
}

void TDownloadSocket::DoTransfer() {
  PreparePasses();
  int file = ZeroCopyFile();
  std::unique_ptr<SocketToFile> channel;
  if (file >= 0) {
    channel = std::make_unique<SocketToFile>();
    if (!channel->Usable()) file = -1;
  }
  if (file >= 0) DebugLogText("TDownloadSocket.DoTransfer(straight into the file)", 5);
  for (;;) {
    if (CheckAborted()) break;
    uint32_t chunk = ChunkSize();
    if (file >= 0) {
      // A limit set meanwhile is kept pass by pass from the buffer.
      if (!ZeroCopyAllowed()) {
        file = -1;
        continue;
      }
      bool fallBack = false;
      uint32_t buffered = 0;
      if (!SplicePass(*channel, file, chunk, fallBack, buffered)) break;
      if (fallBack) file = -1;
      if (buffered == 0) continue;
      chunk = buffered;
    }
    if (!BufferedPass(chunk)) break;
  }
}

bool TDownloadSocket::BufferedPass(uint32_t chunk) {
  uint32_t received = 0, flags = 0;
  WSABUF wb{chunk, Buffer.data()};
  bool failed = false;
  if (TLS) {
    const int n = TLSPass(Buffer.data(), static_cast<int>(std::min<uint32_t>(chunk, 1u << 30)), false);
    if (n < 0) return false;
    received = static_cast<uint32_t>(n);
  } else if (const int r = WSARecv(Socket, &wb, 1, &received, &flags, &Overlapped); r == SOCKET_ERROR) {
    failed = !CompleteOverlapped("TDownloadSocket", received);
  } else if (r != 0) {
    if (DebugEnabled(6)) DebugLog("TDownloadSocket.DoTransfer Failed. WSAResult = %d", {r}, 6);
    failed = true;
  }
  if (failed) {
    ReportError("TDownloadSocket");
    return false;
  }
  if (DebugEnabled(8)) DebugLog("TDownloadSocket.DoTransfer(BytesTransferred = %d)", {received}, 8);
  const int64_t count = received > 0 ? Stream->Write(Buffer.data(), received) : 0;
  if (count > 0) {
    DataTransferred = true;
    Position += count;
  }
  // A stream that takes less than arrived (a full disk) would otherwise end
  // the transfer as if the peer had closed: a short file reported as whole.
  if (count < static_cast<int64_t>(received)) {
    FailLocalStream("TDownloadSocket", "Stream write error");
    return false;
  }
  if (!Transaction->GetAborted()) DoProgress(psRunning, TotalSize, Position);
  return !(count <= 0 || Transaction->Terminated || CheckSpeedLimit());
}

// ---------------------------------------------------------------------------
// TUploadSocket

TUploadSocket::TUploadSocket(TTransaction* transaction, TSiteClassInformation* site, TStream* stream,
                             const TDataAddress& address)
    : TTransferSocket(transaction, site, stream, stream ? stream->Size() : 0, address) {}

int32_t TUploadSocket::GetEventMask() { return FD_WRITE | FD_CONNECT | FD_CLOSE; }

uint32_t TUploadSocket::GetMaxSpeed() { return SiteInformation ? SiteInformation->MaxUploadSpeedInBPS() : 0; }

int TUploadSocket::ZeroCopyFile() { return ZeroCopyAllowed() ? LocalFileOf(Stream, true) : -1; }

void TUploadSocket::EndOfStream() {
  HandleSocketEvents();
  // A stream that gives out before its end failed to read; ending here
  // would report a short upload as a whole one.
  const int64_t at = Stream->Position();
  if (at >= 0 && at < Stream->Size()) FailLocalStream("TUploadSocket", "Stream read error");
}

bool TUploadSocket::TransmitPass(int file, uint32_t chunk, bool& fallBack) {
  uint32_t sent = 0;
  for (;;) {
    if (TransmitFileChunk(Socket, file, chunk, &sent) == 0) break;
    const int error = WSAGetLastError();
    if (error == WSAEOPNOTSUPP) {
      // The file moved by nothing: the buffered passes go on from here.
      DebugLogText("TUploadSocket.DoTransfer: the file cannot be sent directly; buffered passes", 5);
      fallBack = true;
      return true;
    }
    if (error == WSAEWOULDBLOCK) {
      ProcessEvents();
      if (Transaction->Terminated) return false;
      continue;
    }
    // The socket was closed under the transfer: the caller judges.
    if (error == WSAENOTSOCK) return false;
    ReportError("TUploadSocket");
    return false;
  }
  if (DebugEnabled(8)) DebugLog("TUploadSocket.DoTransfer(BytesTransferred = %d)", {sent}, 8);
  if (sent == 0) {
    EndOfStream();
    return false;
  }
  DataTransferred = true;
  Position += sent;
  if (!Transaction->GetAborted()) DoProgress(psRunning, TotalSize, Position);
  return !Transaction->Terminated && !CheckSpeedLimit();
}

void TUploadSocket::DoTransfer() {
  // Each pass goes out at once: with Nagle's rule the tail of a pass that
  // fills no whole segment waits for the peer's acknowledgement (measured
  // through vsftpd on loopback: 5-15 % less time on a busy machine's free
  // cores, level when pinned to three cores).
  const int32_t noDelay = 1;
  setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  PreparePasses();
  int file = ZeroCopyFile();
  if (file >= 0) DebugLogText("TUploadSocket.DoTransfer(straight from the file)", 5);
  for (;;) {
    if (CheckAborted()) break;
    const uint32_t chunk = ChunkSize();
    if (file >= 0) {
      // A limit set meanwhile is kept pass by pass from the buffer.
      if (!ZeroCopyAllowed()) {
        file = -1;
        continue;
      }
      bool fallBack = false;
      if (!TransmitPass(file, chunk, fallBack)) break;
      if (fallBack) file = -1;
      continue;
    }
    const int64_t read = Stream->Read(Buffer.data(), chunk);
    if (read <= 0) {
      EndOfStream();
      break;
    }
    // An overlapped send completes with all its bytes; what a send still
    // leaves is sent in the same pass, so the stream and the peer stay in step.
    uint32_t offset = 0;
    bool failed = false, gone = false;
    while (offset < static_cast<uint32_t>(read)) {
      uint32_t sent = 0;
      WSABUF wb{static_cast<uint32_t>(read) - offset, Buffer.data() + offset};
      if (TLS) {
        const int n = TLSPass(Buffer.data() + offset, static_cast<int>(read) - static_cast<int>(offset), true);
        if (n < 0) {
          Transaction->Succeeded = false;
          return;
        }
        sent = static_cast<uint32_t>(n);
      } else if (const int r = WSASend(Socket, &wb, 1, &sent, 0, &Overlapped); r == SOCKET_ERROR) {
        failed = !CompleteOverlapped("TUploadSocket", sent);
      } else if (r != 0) {
        if (DebugEnabled(6)) DebugLog("TUploadSocket.DoTransfer Failed. WSAResult = %d", {r}, 6);
        failed = true;
      }
      if (failed) break;
      if (DebugEnabled(8)) DebugLog("TUploadSocket.DoTransfer(BytesTransferred = %d)", {sent}, 8);
      if (sent > 0) {
        DataTransferred = true;
        Position += sent;
        offset += sent;
      }
      if (sent == 0 || Transaction->Terminated) {
        gone = true;
        break;
      }
    }
    if (failed) {
      ReportError("TUploadSocket");
      break;
    }
    if (!Transaction->GetAborted()) DoProgress(psRunning, TotalSize, Position);
    if (gone || Transaction->Terminated || CheckSpeedLimit()) break;
  }
}

}  // namespace ferlo
