/*
 * Runs TLS client sessions over a socket the caller owns, with results shaped like those of send
 * and recv. CreateClient prepares a session from a shared context built on demand from the
 * process-wide settings; changing a setting drops that context, so new sessions get a fresh one
 * and existing ones keep theirs. The caller repeats Handshake until it is done or failed, then
 * uses Read and Write, and Close before destruction. OpenSSL reaches the socket through a small
 * custom BIO, whose would-block results come back up as wants in Handshake and as WSAEWOULDBLOCK
 * from Read and Write.
 */
#include "net/tls_layer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "platform/system.h"
#include "platform/wsa.h"
#include "rtl/debug_log.h"
#include "rtl/format.h"

namespace ferlo {

using namespace platform;

namespace {

std::mutex g_lock;
bool g_settingsRead = false;
std::string g_authorityFile;  // under g_lock
bool g_verify = true;         // under g_lock
SSL_CTX* g_context = nullptr;  // for the current settings, under g_lock

// The caller holds g_lock. The flag is set on the first pass, so a file name set later is not
// overwritten by the environment.
void ReadEnvironmentOnce() {
  if (g_settingsRead) return;
  g_settingsRead = true;
  g_authorityFile = GetEnvironmentVariable("FERLO_CA_FILE");
}

// Gives up this module's reference only. Sessions made from the context hold their own, so it
// lives until the last of them is freed.
void DropContext() {
  if (g_context) SSL_CTX_free(g_context);
  g_context = nullptr;
}

// The context of the current settings with a reference for the caller.
SSL_CTX* TakeContext(bool& verify) {
  std::lock_guard<std::mutex> g(g_lock);
  ReadEnvironmentOnce();
  verify = g_verify;
  if (!g_context) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A peer that closes without close-notify ends the stream: the protocols
    // judge completeness themselves (lengths, replies).
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let SSL_write return after a record instead of the whole buffer. The moving
    // buffer mode lets a retry pass the same bytes from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (g_verify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      const bool loaded = g_authorityFile.empty()
                              ? SSL_CTX_set_default_verify_paths(ctx) == 1
                              : SSL_CTX_load_verify_locations(ctx, g_authorityFile.c_str(), nullptr) == 1;
      // A load failure is only logged. Verification stays on, so a server whose chain finds no
      // trusted authority fails later, in the handshake.
      if (!loaded)
        DebugLog("TTLSLayer: the trusted authorities (%s) cannot be loaded",
                 {g_authorityFile.empty() ? std::string("system") : g_authorityFile}, 2);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    g_context = ctx;
  }
  // One reference stays with g_context and one goes to the caller, taken under the lock so that
  // DropContext cannot free the context in between.
  SSL_CTX_up_ref(g_context);
  return g_context;
}

// The socket layer as OpenSSL's transport.
BIO_METHOD* SocketMethod();

int SocketWrite(BIO* b, const char* data, int length) {
  const SOCKET s = static_cast<SOCKET>(reinterpret_cast<uintptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const int n = send(s, data, length, 0);
  // Without the retry flag SSL_get_error would report a full send buffer as a broken connection
  // instead of SSL_ERROR_WANT_WRITE.
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_retry_write(b);
  return n;
}

int SocketRead(BIO* b, char* data, int length) {
  const SOCKET s = static_cast<SOCKET>(reinterpret_cast<uintptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const int n = recv(s, data, length, 0);
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) BIO_set_retry_read(b);
  return n;
}

// OpenSSL flushes its transport during the handshake and takes anything but success as a failure,
// so flush answers 1 although nothing is buffered here.
long SocketControl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ferlo socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketControl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

bool IsAddress(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  // inet_addr answers INADDR_NONE both for text it cannot parse and for the broadcast address,
  // hence the separate comparison.
  return inet_addr(host.c_str()) != INADDR_NONE || host == "255.255.255.255";
}

// The reason of the first queued OpenSSL error, as its library words it.
std::string QueuedReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "";
}

}  // namespace

std::string SetTLSAuthorityFile(const std::string& fileName) {
  std::lock_guard<std::mutex> g(g_lock);
  // Read first, so that the old value returned includes the one from the environment.
  ReadEnvironmentOnce();
  std::string old = g_authorityFile;
  g_authorityFile = fileName;
  DropContext();
  return old;
}

bool SetTLSVerification(bool verify) {
  std::lock_guard<std::mutex> g(g_lock);
  const bool old = g_verify;
  g_verify = verify;
  DropContext();
  return old;
}

bool TLSVerification() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_verify;
}

// Always returns a layer and sends nothing yet. When OpenSSL cannot start, ssl_ stays null,
// errorText_ says so and Handshake answers tsFailed.
std::unique_ptr<TTLSLayer> TTLSLayer::CreateClient(SOCKET socket, const std::string& hostName,
                                                   const TTLSLayer* resumeFrom) {
  std::unique_ptr<TTLSLayer> layer(new TTLSLayer());
  layer->socket_ = socket;
  bool verify = true;
  SSL_CTX* ctx = TakeContext(verify);
  if (!ctx) {
    layer->errorText_ = "TLS cannot be started";
    return layer;
  }
  layer->ssl_ = SSL_new(ctx);
  SSL_CTX_free(ctx);
  if (!layer->ssl_) {
    layer->errorText_ = "TLS cannot be started";
    return layer;
  }
  BIO* bio = BIO_new(SocketMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<uintptr_t>(socket)));
  // The session takes over the one BIO for both directions, which is why SetSocket changes only
  // the read side and SSL_free releases it.
  SSL_set_bio(layer->ssl_, bio, bio);
  if (!hostName.empty()) {
    if (IsAddress(hostName)) {
      if (verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(layer->ssl_), hostName.c_str());
    } else {
      // Server name indication carries host names only, so the address branch does not send one.
      SSL_set_tlsext_host_name(layer->ssl_, hostName.c_str());
      if (verify) SSL_set1_host(layer->ssl_, hostName.c_str());
    }
  }
  if (resumeFrom && resumeFrom->ssl_) {
    if (SSL_SESSION* session = SSL_get1_session(resumeFrom->ssl_)) {
      SSL_set_session(layer->ssl_, session);
      // SSL_set_session took its own reference; this drops the one from SSL_get1_session.
      SSL_SESSION_free(session);
    }
  }
  SSL_set_connect_state(layer->ssl_);
  return layer;
}

TTLSLayer::~TTLSLayer() {
  if (ssl_) SSL_free(ssl_);
}

void TTLSLayer::SetSocket(SOCKET socket) {
  socket_ = socket;
  if (ssl_) BIO_set_data(SSL_get_rbio(ssl_), reinterpret_cast<void*>(static_cast<uintptr_t>(socket)));
}

TTLSLayer::TStep TTLSLayer::Handshake() {
  if (!ssl_) return tsFailed;
  // SSL_get_error also looks at this thread's error queue, so entries left by earlier calls would
  // distort the verdict. The socket error is zeroed for the same reason.
  ERR_clear_error();
  WSASetLastError(0);
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    DebugLog("TTLSLayer.Handshake: %s", {Description()}, 3);
    return tsDone;
  }
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return tsWantRead;
  if (e == SSL_ERROR_WANT_WRITE) return tsWantWrite;
  const long verified = SSL_get_verify_result(ssl_);
  if (verified != X509_V_OK) {
    ERR_clear_error();
    // OpenSSL's own words, except that host names are two words elsewhere here.
    const std::string reason = verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH
                                   ? "host name mismatch"
                                   : X509_verify_cert_error_string(verified);
    errorText_ = "Certificate verification failed: " + reason;
  } else {
    const int socketError = WSAGetLastError();
    std::string reason = QueuedReason();
    if (reason.empty() || reason == "unexpected eof while reading")
      reason = socketError != 0 && socketError != WSAEWOULDBLOCK ? Format("socket error %d", socketError)
                                                                  : "the server closed the connection";
    errorText_ = "TLS handshake failed: " + reason;
  }
  DebugLog("TTLSLayer.Handshake failed: %s", {errorText_}, 2);
  return tsFailed;
}

// Turns a failed SSL_read or SSL_write into the socket convention: SOCKET_ERROR with
// WSAEWOULDBLOCK to try again, 0 for the end of the stream, SOCKET_ERROR with another code for a
// fault. wantsWrite_ keeps the direction, since a read may have to wait for the socket to become
// writable.
int TTLSLayer::Fail(int r) {
  const int e = SSL_get_error(ssl_, r);
  wantsWrite_ = false;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    wantsWrite_ = e == SSL_ERROR_WANT_WRITE;
    ERR_clear_error();
    WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }
  if (e == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return 0;
  }
  int socketError = WSAGetLastError();
  const std::string reason = QueuedReason();
  // The peer closed the connection without a close-notify: no queued reason and no real socket
  // error, so it counts as the end of the stream.
  if (e == SSL_ERROR_SYSCALL && reason.empty() && (socketError == 0 || socketError == WSAEWOULDBLOCK)) return 0;
  errorText_ = reason.empty() ? Format("TLS error (socket error %d)", socketError) : "TLS error: " + reason;
  failed_ = true;
  DebugLog("TTLSLayer: %s", {errorText_}, 3);
  // Callers report the socket's error text; a protocol fault is a reset to them.
  if (socketError == 0 || socketError == WSAEWOULDBLOCK) socketError = WSAECONNRESET;
  WSASetLastError(socketError);
  return SOCKET_ERROR;
}

// A broken session stays broken: nothing after the fault can be trusted.
int TTLSLayer::Failed() {
  WSASetLastError(WSAECONNRESET);
  return SOCKET_ERROR;
}

int TTLSLayer::Read(char* buffer, int length) {
  if (!ssl_ || length <= 0) return 0;
  if (failed_) return Failed();
  ERR_clear_error();
  WSASetLastError(0);
  const int r = SSL_read(ssl_, buffer, length);
  if (r > 0) return r;
  return Fail(r);
}

// May accept less than length: of 40000 bytes one record holds at most 16384, leaving 23616 for
// further calls. After WSAEWOULDBLOCK the same data must be offered again.
int TTLSLayer::Write(const char* buffer, int length) {
  if (!ssl_ || length <= 0) return 0;
  if (failed_) return Failed();
  ERR_clear_error();
  WSASetLastError(0);
  const int r = SSL_write(ssl_, buffer, length);
  if (r > 0) return r;
  return Fail(r);
}

// Decrypted bytes no longer show on the socket. Reading 40 bytes of a 100 byte record leaves 60
// here, while a wait for readability could block.
bool TTLSLayer::Pending() const { return ssl_ && SSL_pending(ssl_) > 0; }

// Sends the close-notify at most once and does not wait for the peer's answer. The socket stays
// open, and a failed session is skipped because OpenSSL forbids a shutdown after a fatal error.
void TTLSLayer::Close() {
  if (!ssl_ || closed_ || failed_) return;
  closed_ = true;
  ERR_clear_error();
  // Only when the handshake ended: a half-made session has nothing to close.
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool TTLSLayer::SessionReused() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

std::string TTLSLayer::Description() const {
  if (!ssl_) return "";
  const char* cipher = SSL_get_cipher_name(ssl_);
  return std::string(SSL_get_version(ssl_)) + ", " + (cipher ? cipher : "");
}

}  // namespace ferlo
