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
#include <string>
#include <vector>

#include "net/socket_connection.h"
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
};

class TTransferSocket : public TObject, public TPauseObserver {
  FERLO_CLASS(TTransferSocket, TObject)
 public:
  // Bytes one pass moves at most, chosen by measurement (1 GiB through an FTP
  // server on loopback): 4 KiB passes ran at a third of the speed of 64 KiB
  // ones; uploads are fastest with 64 KiB (256 KiB and 1 MiB took 20-30 %
  // longer), downloads with 1 MiB (40 % less time than 64 KiB).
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
  // An upload from a local file without a speed limit may send straight from
  // the file (sendfile). Off by default: on loopback it used less CPU but took
  // longer than buffered passes. FERLO_ZERO_COPY=1 (or 0) in the environment
  // turns it on (or off) whatever this says.
  bool ZeroCopy = false;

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
  // An abort that arrived while the transfer never had to wait: the
  // transaction aborts. True when the transfer must stop.
  bool CheckAborted();
  std::vector<char> Buffer;
  platform::WSAOVERLAPPED Overlapped;

 private:
  void Accept();
  bool connectDone_ = false;  // FD_CONNECT (or FD_CLOSE) came for a pending connect
  int32_t connectError_ = 0;  // and its error
  bool waitFailed_ = false;   // the last ProcessEvents could not wait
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
