#include "platform/socket_state.h"

// Names and addresses: the resolver and the dotted-address conversions.

namespace ferlo::platform {

using namespace sockets;

namespace {

bool IsInvalidDomain(const char* name) {
  std::string n(name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  for (auto& c : n) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;  // ASCII, whatever the locale
  const std::string tld = "invalid";
  return n == tld || (n.size() > tld.size() && n.compare(n.size() - tld.size() - 1, std::string::npos, "." + tld) == 0);
}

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
  for (const char* p = cp; *p; ++p)
    if (std::isspace(static_cast<unsigned char>(*p))) return wsn::kInaddrNone;
  ::in_addr a{};
  if (!::inet_aton(cp, &a)) return wsn::kInaddrNone;
  return a.s_addr;
}

char* inet_ntoa(in_addr in) {
  thread_local char buf[16];
  unsigned char b[4];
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
  if (literal != wsn::kInaddrNone || std::strcmp(name, "255.255.255.255") == 0) {
    addrs.push_back(literal);
  } else if (!*name || IsInvalidDomain(name)) {
    // The reserved domain never resolves; no need to ask a name server.
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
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
  hb.name = canonical;
  hb.addrs = std::move(addrs);
  hb.list.clear();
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
  if (n + 1 > static_cast<size_t>(namelen)) return Fail(WSAEFAULT);
  std::memcpy(name, buf, n + 1);
  return 0;
}

}  // namespace ferlo::platform
