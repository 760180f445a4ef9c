/*
 * Turns host names and dotted or colon text into addresses, and converts addresses to and from
 * WinSock socket structures. ResolveHostAddresses takes an IPv6 literal directly, otherwise asks
 * gethostbyname for IPv4 and then getaddrinfo for IPv6, and returns an error code. The
 * WinSock-style calls instead report failure through WSASetLastError. gethostbyname and inet_ntoa
 * return pointers into per-thread storage, so a caller must copy the result before the same thread
 * calls that function again.
 */
#include "platform/socket_state.h"

// Names and addresses: the resolver and the dotted-address conversions.

namespace ferlo::platform {

using namespace sockets;

namespace {

// Matches whole labels only: "a.INVALID." becomes "a.invalid", whose tail from index 1 is
// ".invalid", while "notinvalid" fails because its tail is "tinvalid". The size test keeps the
// subtraction from wrapping on short names.
bool IsInvalidDomain(const char* name) {
  std::string n(name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  for (auto& c : n) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;  // ASCII, whatever the locale
  const std::string tld = "invalid";
  return n == tld || (n.size() > tld.size() && n.compare(n.size() - tld.size() - 1, std::string::npos, "." + tld) == 0);
}

// Backs the hostent of gethostbyname: h points into the other members, so they must stay unchanged
// while a caller reads it. The single null in aliases is an empty alias list.
struct HostBuffer {
  std::string name;
  std::vector<uint32_t> addrs;
  std::vector<char*> list;
  char* aliases[1] = {nullptr};
  hostent h{};
};

}  // namespace

uint32_t inet_addr(const char* cp) {
  if (!cp || !*cp) return wsn::kInaddrNone;
  // inet_aton may accept text after white space, so any white space is refused beforehand.
  for (const char* p = cp; *p; ++p)
    if (std::isspace(static_cast<unsigned char>(*p))) return wsn::kInaddrNone;
  ::in_addr a{};
  if (!::inet_aton(cp, &a)) return wsn::kInaddrNone;
  return a.s_addr;
}

char* inet_ntoa(in_addr in) {
  thread_local char buf[16];
  unsigned char b[4];
  // The address is in network order, so copying its bytes gives the printed order on any host. The
  // longest text, 15 characters plus the terminator, just fills buf.
  std::memcpy(b, &in.s_addr, 4);
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

hostent* gethostbyname(const char* name) {
  thread_local HostBuffer hb;
  if (!name) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  std::vector<uint32_t> addrs;
  std::string canonical = name;
  uint32_t literal = inet_addr(name);
  // The broadcast address has the same value as the kInaddrNone failure mark, so only its text
  // tells the two apart.
  if (literal != wsn::kInaddrNone || std::strcmp(name, "255.255.255.255") == 0) {
    addrs.push_back(literal);
  } else if (!*name || IsInvalidDomain(name)) {
    // The reserved domain never resolves; no need to ask a name server.
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int r = ::getaddrinfo(name, nullptr, &hints, &res);
    if (r != 0) {
      WSASetLastError(WinSockErrorFromResolver(r));
      return nullptr;
    }
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET || !p->ai_addr) continue;
      uint32_t a = reinterpret_cast<::sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
    if (res && res->ai_canonname) canonical = res->ai_canonname;
    ::freeaddrinfo(res);
    if (addrs.empty()) {
      WSASetLastError(WSANO_DATA);
      return nullptr;
    }
  }
  // The per-thread result is replaced only after success; a failed lookup leaves the previous one
  // intact.
  hb.name = canonical;
  hb.addrs = std::move(addrs);
  hb.list.clear();
  // These pointers go into hb.addrs, so they are taken only once the vector has its final
  // contents.
  for (auto& a : hb.addrs) hb.list.push_back(reinterpret_cast<char*>(&a));
  hb.list.push_back(nullptr);
  hb.h.h_name = hb.name.data();
  hb.h.h_aliases = hb.aliases;
  hb.h.h_addrtype = static_cast<int16_t>(wsn::kAfInet);
  hb.h.h_length = 4;
  hb.h.h_addr_list = hb.list.data();
  return &hb.h;
}

int gethostname(char* name, int namelen) {
  if (!name || namelen <= 0) return Fail(WSAEFAULT);
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(WinSockErrorFromErrno(errno));
  size_t n = std::strlen(buf);
  // A name that does not fit with its terminator is refused, not cut: "box" needs namelen of at
  // least 4.
  if (n + 1 > static_cast<size_t>(namelen)) return Fail(WSAEFAULT);
  std::memcpy(name, buf, n + 1);
  return 0;
}

}  // namespace ferlo::platform

namespace ferlo::platform {

bool TNetAddress::operator==(const TNetAddress& o) const {
  return Family == o.Family && std::memcmp(Bytes, o.Bytes, Family == AF_INET6 ? 16 : 4) == 0;
}

uint32_t TNetAddress::IPv4() const {
  uint32_t a = 0;
  std::memcpy(&a, Bytes, 4);
  return a;
}

TNetAddress TNetAddress::FromIPv4(uint32_t address) {
  TNetAddress a;
  a.Family = AF_INET;
  std::memcpy(a.Bytes, &address, 4);
  return a;
}

std::string TNetAddress::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Family == wsn::kAfInet6) {
    if (!::inet_ntop(AF_INET6, Bytes, buf, sizeof buf)) return "";
    return buf;
  }
  return inet_ntoa(in_addr{IPv4()});
}

// Takes port in host order and returns the length of the structure written at the start of out.
// Any family other than kAfInet6 is written as IPv4.
int TNetAddress::ToSocketAddress(uint16_t port, sockaddr_storage& out) const {
  out = {};
  if (Family == wsn::kAfInet6) {
    sockaddr_in6 a{};
    a.sin6_family = static_cast<int16_t>(wsn::kAfInet6);
    a.sin6_port = htons(port);
    std::memcpy(a.sin6_addr.Byte, Bytes, 16);
    std::memcpy(&out, &a, sizeof a);
    return sizeof a;
  }
  sockaddr_in a{};
  a.sin_family = static_cast<int16_t>(wsn::kAfInet);
  a.sin_port = htons(port);
  a.sin_addr.s_addr = IPv4();
  std::memcpy(&out, &a, sizeof a);
  return sizeof a;
}

// Copies the structures out, so a needs no particular alignment. On false, out and port are
// untouched; an IPv6 family with too short a length also ends there.
bool TNetAddress::FromSocketAddress(const sockaddr* a, int length, TNetAddress& out, uint16_t* port) {
  if (!a || length < static_cast<int>(sizeof(sockaddr_in))) return false;
  int16_t family = 0;
  std::memcpy(&family, a, sizeof family);
  if (family == wsn::kAfInet) {
    sockaddr_in in;
    std::memcpy(&in, a, sizeof in);
    out = FromIPv4(in.sin_addr.s_addr);
    if (port) *port = ntohs(in.sin_port);
    return true;
  }
  if (family == wsn::kAfInet6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in;
    std::memcpy(&in, a, sizeof in);
    out.Family = wsn::kAfInet6;
    std::memcpy(out.Bytes, in.sin6_addr.Byte, 16);
    if (port) *port = ntohs(in.sin6_port);
    return true;
  }
  return false;
}

bool ParseIPv6Address(const std::string& text, TNetAddress& out) {
  ::in6_addr a{};
  if (text.empty() || text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &a) != 1)
    return false;
  out.Family = wsn::kAfInet6;
  std::memcpy(out.Bytes, &a, 16);
  return true;
}

// Returns 0 with at least one address in out, or a WinSock error with out empty.
int ResolveHostAddresses(const std::string& name, std::vector<TNetAddress>& out) {
  out.clear();
  TNetAddress literal;
  if (ParseIPv6Address(name, literal)) {
    out.push_back(literal);
    return 0;
  }
  // IPv4 first, as the resolver always answered: a site that worked goes on
  // to the same address.
  int v4Error = 0;
  if (hostent* he = gethostbyname(name.c_str()); he && he->h_addr_list) {
    for (char** p = he->h_addr_list; *p; ++p) {
      uint32_t a;
      std::memcpy(&a, *p, sizeof a);
      out.push_back(TNetAddress::FromIPv4(a));
    }
  } else {
    // Saved at once, since later calls on this thread may replace the last error.
    v4Error = WSAGetLastError();
  }
  // Names settled without a name server get no IPv6 query either.
  if (name.empty() || IsInvalidDomain(name.c_str()) || inet_addr(name.c_str()) != wsn::kInaddrNone) {
    return out.empty() ? (v4Error ? v4Error : WSAHOST_NOT_FOUND) : 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET6 || !p->ai_addr) continue;
      TNetAddress a;
      a.Family = wsn::kAfInet6;
      std::memcpy(a.Bytes, &reinterpret_cast<::sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeaddrinfo(res);
  }
  // A failed IPv6 query matters only when IPv4 gave nothing, and then the IPv4 error is the one
  // reported.
  if (out.empty()) return v4Error ? v4Error : WSAHOST_NOT_FOUND;
  return 0;
}

}  // namespace ferlo::platform
