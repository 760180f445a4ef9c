// TLS over a connected socket, as a client: the handshake, reads and writes
// of the plain bytes, close-notify and the reuse of one connection's session
// by another (FTP's data connections resume the control connection's). The
// bytes go through the socket layer's own recv and send, so the WinSock event
// model still decides every wait: a read or write that would block answers
// SOCKET_ERROR with WSAEWOULDBLOCK and the caller waits for the socket's next
// network event as it does without TLS.
//
// Certificates are verified by default against the system's trust store, with
// the host name checked; SetTLSAuthorityFile names another authority (tests),
// and SetTLSVerification(false) is the only way to skip the check.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace ferlo {

// A file of trusted authorities (PEM) used instead of the system's store; empty
// for the system's. Read at start-up from FERLO_CA_FILE. Returns the previous one.
std::string SetTLSAuthorityFile(const std::string& fileName);
// False skips the certificate check (the tool's --insecure). Returns the previous value.
bool SetTLSVerification(bool verify);
bool TLSVerification();

class TTLSLayer {
 public:
  // Outcomes of a handshake step.
  enum TStep : int32_t { tsDone, tsWantRead, tsWantWrite, tsFailed };

  // A client over socket for hostName (sent as SNI unless it is an address, and
  // checked against the certificate). With resumeFrom, offers its session.
  static std::unique_ptr<TTLSLayer> CreateClient(platform::SOCKET socket, const std::string& hostName,
                                                 const TTLSLayer* resumeFrom = nullptr);
  ~TTLSLayer();
  TTLSLayer(const TTLSLayer&) = delete;
  TTLSLayer& operator=(const TTLSLayer&) = delete;

  // One step of the handshake; ErrorText says why it failed.
  TStep Handshake();
  // Bytes read (> 0), 0 at the peer's end, or SOCKET_ERROR with the reason in
  // WSAGetLastError (WSAEWOULDBLOCK: wait for FD_READ, or FD_WRITE when
  // WantsWrite) and in ErrorText.
  int Read(char* buffer, int length);
  // Bytes written (> 0) or SOCKET_ERROR as Read. After WSAEWOULDBLOCK the same
  // bytes (or more) must be offered again.
  int Write(const char* buffer, int length);
  // Decrypted bytes held inside the layer that no socket event will announce.
  bool Pending() const;
  // The last would-block waits for the socket to take bytes, not to give them.
  bool WantsWrite() const { return wantsWrite_; }
  // Sends close-notify once, without waiting for the peer's.
  void Close();
  // The socket moves to another handle owner (the same connection).
  void SetSocket(platform::SOCKET socket);
  platform::SOCKET Socket() const { return socket_; }
  // The session was resumed (data connections).
  bool SessionReused() const;
  // "TLSv1.3" and the cipher, for the log.
  std::string Description() const;
  const std::string& ErrorText() const { return errorText_; }
  // A protocol fault broke the session (ErrorText says which).
  bool Broken() const { return failed_; }

 private:
  TTLSLayer() = default;
  // Maps an SSL error of a call that answered r to WinSock's terms.
  int Fail(int r);
  int Failed();

  SSL* ssl_ = nullptr;
  platform::SOCKET socket_ = platform::INVALID_SOCKET;
  std::string errorText_;
  bool wantsWrite_ = false;
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace ferlo
