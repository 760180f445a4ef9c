// A data socket: moves the bytes of one file between a stream and a data
// connection while a transaction runs on its control connection. It connects
// in one of three ways (connect to an address, accept on a listening socket,
// take over a connected socket), waits in one-second slices while keeping the
// control connection served, reports progress at most once a second, holds
// the site's speed limit and gives the transfer rate.
//
// The whole object runs on the pool thread of its transaction; the control
// connection's abort event is the only way in from other threads. While it
// exists it is the control connection's TransferSocket.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/socket_connection.h"
#include "net/tls_layer.h"
#include "net/transaction.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "rtl/object.h"

namespace ferlo {

class TStream;
class TSiteClassInformation;

enum TConnectType : uint8_t { ctConnect, ctAccept, ctConnected };
std::string ConnectTypeName(TConnectType value);

// How the data connection is made. Address: for ctConnect the peer's IPv4
// address (network order), for ctAccept the listening socket, for
// ctConnected the connected socket. Port: for ctConnect.
struct TDataAddress {
  TConnectType Kind = ctConnect;
  uint32_t Address = 0;
  int32_t Port = 0;
  // For ctConnect to an IPv6 peer: its address (Address is unused then).
  platform::TNetAddress Peer6{platform::AF_UNSPEC};
};

// A stream that bounds what reaches a plain file stream (HTTP's announced
// body length) and lets a download move bytes straight into that file up to
// its bound; past it, bytes go through the stream again.
class TDirectFileWindow {
 public:
  // The file stream behind.
  virtual TStream* DirectFile() = 0;
  // How many more bytes may go straight to it.
  virtual int64_t DirectRoom() = 0;
  // count bytes went straight to the file.
  virtual void WroteDirectly(int64_t count) = 0;
  // While the room is too small to be worth a direct pass: the bytes one
  // buffered pass should read before the room may open again (such as the
  // rest of a chunk and the next chunk's size line); 0 when the rest of the
  // transfer goes the buffered way.
  virtual uint32_t BufferedStep() { return 0; }

 protected:
  ~TDirectFileWindow() = default;
};

class TTransferSocket : public TObject, public TPauseObserver {
  FERLO_CLASS(TTransferSocket, TObject)
 public:
  // Bytes one pass moves at most, chosen by measurement (1 GiB through an FTP
  // server on loopback): 4 KiB passes ran at a third of the speed of 64 KiB
  // ones; uploads are fastest with 64 KiB (32 KiB took 10 % longer, 128 KiB to
  // 1 MiB 20-35 % longer), downloads with 1 MiB (40 % less time than 64 KiB).
  static constexpr int32_t BufferSize = 65536;
  static constexpr int32_t DownloadBufferSize = 1 << 20;

  ~TTransferSocket() override;
  TTransferSocket(const TTransferSocket&) = delete;
  TTransferSocket& operator=(const TTransferSocket&) = delete;

  // Virtual operations, in slot order.
  virtual void DoTransfer() = 0;
  virtual int32_t GetEventMask() = 0;
  // Bytes per second, 0 for no limit.
  virtual uint32_t GetMaxSpeed();

  // Establishes the data connection (FTP passive mode calls it before the
  // transfer command).
  void Connect();
  // Connects if needed, transfers, closes the socket.
  void Execute();
  // Non-blocking handling of the data socket's network events.
  bool HandleSocketEvents();
  // Waits for the next event that matters to the transfer.
  bool ProcessEvents();
  // Throttled: stage 1 at most once a second; stages 0 and 2 always.
  void DoProgress(TProgressStage stage, int64_t totalSize, int64_t position);
  // Pauses while the transfer runs faster than the limit; true when aborted.
  bool CheckSpeedLimit();
  uint32_t GetElapsed() const;
  uint32_t GetRate() const;
  // "Transferred %.0n bytes in %f seconds (%f KB/s)".
  void FormatRateText(std::string& text, int64_t extra) const;
  // Progress while a speed-limit pause holds the transfer.
  void PauseProgress() override;

  int64_t Position = 0;
  int64_t StartPosition = 0;
  bool Connected = false;
  TConnectType ConnectType = ctConnect;
  uint32_t Address = 0;
  int32_t Port = 0;
  platform::TNetAddress Peer6{platform::AF_UNSPEC};
  bool DataTransferred = false;
  TSiteClassInformation* SiteInformation = nullptr;  // not owned
  uint8_t LastEventKind = 0;
  uint32_t LastProgressTick = 0;
  TTransaction* Transaction = nullptr;  // not owned
  platform::Event OverlappedEvent{false, false};
  uint32_t SpeedCheckTick = 0;
  int64_t SpeedCheckPosition = 0;
  platform::SOCKET Socket = platform::INVALID_SOCKET;
  platform::Event SocketEvent{false, false};
  TStream* Stream = nullptr;  // not owned
  uint32_t StartTick = 0;
  uint32_t EndTick = 0;
  int64_t TotalSize = 0;
  // Bytes one pass moves at most, BufferSize (DownloadBufferSize for a
  // download) unless changed before Execute;
  // a speed limit shortens a pass further to the limit's bytes per second.
  int32_t PassSize = BufferSize;
  // A transfer between the socket and a plain local file without a speed
  // limit may move the bytes without copying them through Buffer: an upload
  // sends straight from the file (sendfile), a download moves them from the
  // socket into the file through a kernel pipe (splice). On by default for
  // downloads; off for uploads, where on loopback it used less CPU but took
  // longer than buffered passes. FERLO_ZERO_COPY=1 (or 0) in the environment
  // turns it on (or off) for both, whatever this says; "inverted" turns it
  // round (downloads buffered, uploads straight from the file).
  bool ZeroCopy = false;
  // Whether this transfer may move bytes so: the one check every zero-copy
  // path asks. A data connection whose bytes must pass through memory (an
  // encrypted one) answers false here.
  virtual bool ZeroCopyAllowed();
  // The data connection's TLS: given (https bodies go on in the request's
  // session) or made by Connect when TLSResumeFrom is set (FTP's PROT P: the
  // data connection resumes the control connection's session, as the client
  // in either mode).
  std::unique_ptr<TTLSLayer> TLS;
  const TTLSLayer* TLSResumeFrom = nullptr;  // not owned
  std::string TLSHostName;
  // Bytes may move between the file and the socket without passing the
  // buffer (sendfile, splice): never through TLS, which must see every byte.
  bool MayBypassBuffer() const { return !TLS && !TLSResumeFrom; }

 protected:
  TTransferSocket(TTransaction* transaction, TSiteClassInformation* site, TStream* stream, int64_t totalSize,
                  const TDataAddress& address);
  // A failed pass: logs, fails the transaction with the system's text.
  void ReportError(const char* className);
  // The overlapped record and the buffer for the passes.
  void PreparePasses();
  // The local stream took or gave less than it should: the transfer fails.
  void FailLocalStream(const char* className, const char* text);
  // Completes an overlapped receive or send that did not finish at once,
  // serving events meanwhile; count is what it moved. False when it failed.
  bool CompleteOverlapped(const char* className, uint32_t& count);
  // The bytes of one pass: at most PassSize, and with a speed limit at most
  // the limit's bytes per second.
  uint32_t ChunkSize();
  // One TLS read or write, waiting while it would block: the bytes moved,
  // 0 at the end (or when the transfer stopped), -1 when it failed (the
  // transaction's error text says why).
  int TLSPass(char* buffer, int length, bool write);
  // An abort that arrived while the transfer never had to wait: the
  // transaction aborts. True when the transfer must stop.
  bool CheckAborted();
  // The descriptor of the local file when the stream is one (a safe file
  // stream, opened as its first use would, or a handle stream), else -1.
  int LocalFileOf(TStream* stream, bool opening);
  std::vector<char> Buffer;
  platform::WSAOVERLAPPED Overlapped;
  bool waitFailed_ = false;  // the last ProcessEvents could not wait

 private:
  void Accept();
  // The TLS handshake on the connected data socket; false when it failed.
  bool StartTLS();
  // Close-notify, and for an upload the peer's end awaited.
  void CloseTLS();
  bool connectDone_ = false;  // FD_CONNECT (or FD_CLOSE) came for a pending connect
  int32_t connectError_ = 0;  // and its error
  // A connected socket that was handed over and is not the data socket yet.
  platform::SOCKET givenSocket_ = platform::INVALID_SOCKET;
};

class TDownloadSocket : public TTransferSocket {
  FERLO_CLASS(TDownloadSocket, TTransferSocket)
 public:
  TDownloadSocket(TTransaction* transaction, TSiteClassInformation* site, TStream* stream, int64_t totalSize,
                  const TDataAddress& address);
  void DoTransfer() override;
  int32_t GetEventMask() override;  // FD_READ | FD_CONNECT | FD_CLOSE
  uint32_t GetMaxSpeed() override;  // the site's MaxDownloadSpeedInBPS

 private:
  // The file to move the bytes into straight from the socket, or -1.
  int ZeroCopyFile();
  // One pass moved into the file; false when the transfer ends. fallBack is
  // set when the file or socket cannot move bytes so (what had left the
  // socket was written the usual way); buffered, when the streams between
  // have too little room for now, to the bytes one buffered pass takes first.
  bool SplicePass(platform::SocketToFile& channel, int file, uint32_t chunk, bool& fallBack, uint32_t& buffered);
  // One pass through the buffer of at most chunk bytes; false when the
  // transfer ends.
  bool BufferedPass(uint32_t chunk);
  // count bytes reached the file.
  void Moved(int64_t count);
  // The streams between Stream and the file that bound the bytes moved
  // straight (one may wrap another), outermost first.
  std::vector<TDirectFileWindow*> windows_;
  TStream* file_ = nullptr;  // the stream of the file the bytes go to
};

class TUploadSocket : public TTransferSocket {
  FERLO_CLASS(TUploadSocket, TTransferSocket)
 public:
  // The total size is the stream's size.
  TUploadSocket(TTransaction* transaction, TSiteClassInformation* site, TStream* stream, const TDataAddress& address);
  void DoTransfer() override;
  int32_t GetEventMask() override;  // FD_WRITE | FD_CONNECT | FD_CLOSE
  uint32_t GetMaxSpeed() override;  // the site's MaxUploadSpeedInBPS

 private:
  // The file descriptor to send from, or -1 for buffered passes.
  int ZeroCopyFile();
  // The stream gave no more: a short one failed to read.
  void EndOfStream();
  // One pass sent from the file; false when the transfer ends. fallBack is
  // set when the file cannot be sent this way (nothing was sent).
  bool TransmitPass(int file, uint32_t chunk, bool& fallBack);
};

}  // namespace ferlo
