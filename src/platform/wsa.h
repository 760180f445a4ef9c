// The socket layer's start-up and error numbers. Error numbers are WinSock's
// (10035 would block, 10054 reset, 10061 refused, 11001 host not found), mapped
// from errno and resolver errors in one table, so every error text holds.
#pragma once
#include <cstdint>
#include <functional>

namespace ferlo::platform {

constexpr int WSAEINTR = 10004, WSAEBADF = 10009, WSAEACCES = 10013, WSAEFAULT = 10014, WSAEINVAL = 10022,
              WSAEMFILE = 10024, WSAEWOULDBLOCK = 10035, WSAEINPROGRESS = 10036, WSAEALREADY = 10037,
              WSAENOTSOCK = 10038, WSAEDESTADDRREQ = 10039, WSAEMSGSIZE = 10040, WSAEPROTOTYPE = 10041,
              WSAENOPROTOOPT = 10042, WSAEPROTONOSUPPORT = 10043, WSAESOCKTNOSUPPORT = 10044,
              WSAEOPNOTSUPP = 10045, WSAEPFNOSUPPORT = 10046, WSAEAFNOSUPPORT = 10047, WSAEADDRINUSE = 10048,
              WSAEADDRNOTAVAIL = 10049, WSAENETDOWN = 10050, WSAENETUNREACH = 10051, WSAENETRESET = 10052,
              WSAECONNABORTED = 10053, WSAECONNRESET = 10054, WSAENOBUFS = 10055, WSAEISCONN = 10056,
              WSAENOTCONN = 10057, WSAESHUTDOWN = 10058, WSAETOOMANYREFS = 10059, WSAETIMEDOUT = 10060,
              WSAECONNREFUSED = 10061, WSAELOOP = 10062, WSAENAMETOOLONG = 10063, WSAEHOSTDOWN = 10064,
              WSAEHOSTUNREACH = 10065, WSAENOTEMPTY = 10066, WSAEPROCLIM = 10067, WSAEUSERS = 10068,
              WSAEDQUOT = 10069, WSAESTALE = 10070, WSAEREMOTE = 10071, WSASYSNOTREADY = 10091,
              WSAVERNOTSUPPORTED = 10092, WSANOTINITIALISED = 10093, WSAHOST_NOT_FOUND = 11001,
              WSATRY_AGAIN = 11002, WSANO_RECOVERY = 11003, WSANO_DATA = 11004;

// Overlapped transfers report these system numbers, under both their names.
constexpr int WSA_INVALID_HANDLE = 6, WSA_INVALID_PARAMETER = 87, WSA_OPERATION_ABORTED = 995,
              WSA_IO_INCOMPLETE = 996, WSA_IO_PENDING = 997;
constexpr int ERROR_OPERATION_ABORTED = WSA_OPERATION_ABORTED, ERROR_IO_INCOMPLETE = WSA_IO_INCOMPLETE,
              ERROR_IO_PENDING = WSA_IO_PENDING;

// errno -> WinSock number; 0 stays 0; an errno with no WinSock counterpart is
// passed through, so its text reads "Not a WinSock error [n]".
int WinSockErrorFromErrno(int err);
// getaddrinfo's EAI_* -> WSAHOST_NOT_FOUND and friends.
int WinSockErrorFromResolver(int eaiError);

// Per-thread last error, as WSAGetLastError/WSASetLastError.
int WSAGetLastError();
void WSASetLastError(int err);

struct WSAData {
  uint16_t wVersion = 0;
  uint16_t wHighVersion = 0;
};

// Starts the socket layer for a requested version (low byte major, high byte minor).
// Always available here; it reports version 2.2 capped at what was asked for.
int WSAStartup(uint16_t versionRequested, WSAData* data);
int WSACleanup();
int WSAStartupCount();

// Tests stand in for an old or missing socket layer with this hook.
using WSAStartupHook = std::function<int(uint16_t requested, WSAData* data)>;
void SetWSAStartupHook(WSAStartupHook hook);

}  // namespace ferlo::platform
