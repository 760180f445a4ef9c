/*
 * Gives socket code a WinSock-style face: it translates errno and resolver codes, keeps a last
 * error for each thread and counts successful startups. The translators just return a code;
 * storing it with WSASetLastError is left to the caller. A hook, when installed, replaces the
 * built-in version negotiation, but its result feeds the same startup count that WSACleanup takes
 * down.
 */
#include "platform/wsa.h"

#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace ferlo::platform {

int WinSockErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;  // EWOULDBLOCK is the same number here
    case EINPROGRESS: return WSAEWOULDBLOCK;  // a non-blocking connect under way, as WinSock reports it
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // Several errno values share one result here and elsewhere, so the mapping cannot be reversed.
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case ENOTEMPTY: return WSAENOTEMPTY;
    case EUSERS: return WSAEUSERS;
    case EDQUOT: return WSAEDQUOT;
    case ESTALE: return WSAESTALE;
    case EREMOTE: return WSAEREMOTE;
    default: return err;  // no counterpart: the text says "Not a WinSock error [n]"
  }
}

int WinSockErrorFromResolver(int eaiError) {
  switch (eaiError) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_MEMORY: return WSAENOBUFS;
    // The real cause is in errno, so this must run before another call on the thread overwrites
    // it.
    case EAI_SYSTEM: return WinSockErrorFromErrno(errno);
    default: return WSANO_RECOVERY;
  }
}

namespace {
thread_local int t_lastError = 0;
std::atomic<int> g_startups{0};
std::mutex g_hookLock;
WSAStartupHook g_hook;
}  // namespace

int WSAGetLastError() { return t_lastError; }
void WSASetLastError(int err) { t_lastError = err; }

int WSAStartup(uint16_t versionRequested, WSAData* data) {
  WSAStartupHook hook;
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    // The hook is copied under the lock and called outside it, so it may itself call
    // SetWSAStartupHook without deadlock, and replacing it does not disturb a call under way.
    hook = g_hook;
  }
  int r;
  if (hook) {
    r = hook(versionRequested, data);
  } else {
    // The error is returned directly and the thread's last error stays unchanged. A hook gets data
    // unchecked and has to fill it in itself.
    if (!data) return WSAEFAULT;
    // This layer speaks 2.2; it answers with the requested version when lower.
    const uint16_t mine = 0x0202;
    // The major version is in the low byte and the minor in the high one: 0x0101 is 1.1 and is
    // echoed back, while 0x0003 is 3.0 and is answered with 0x0202.
    uint8_t reqMajor = versionRequested & 0xFF, reqMinor = versionRequested >> 8;
    bool lower = reqMajor < 2 || (reqMajor == 2 && reqMinor < 2);
    data->wVersion = lower ? versionRequested : mine;
    data->wHighVersion = mine;
    r = 0;
  }
  // A failed startup is not counted, so it must not be paired with a WSACleanup.
  if (r == 0) ++g_startups;
  return r;
}

int WSACleanup() {
  // Without a counted startup the call fails through the last error, and the count is left as it
  // was.
  if (g_startups.load() <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return -1;
  }
  --g_startups;
  return 0;
}

int WSAStartupCount() { return g_startups.load(); }

void SetWSAStartupHook(WSAStartupHook hook) {
  std::lock_guard<std::mutex> g(g_hookLock);
  // An empty hook brings back the built-in negotiation.
  g_hook = std::move(hook);
}

}  // namespace ferlo::platform
