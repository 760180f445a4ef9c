// ftp and http URLs: splitting, building, resolving, masking and finding them,
// and the Base64 text of basic authorisation.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ferlo {

enum TInternetProtocol : uint8_t { ipUnknown, ipFTP, ipHTTP, ipHTTPS };

// A set of protocols (the clipboard monitor's Protocols option).
struct TInternetProtocols {
  uint8_t Bits = 0;
  constexpr TInternetProtocols() = default;
  constexpr TInternetProtocols(std::initializer_list<TInternetProtocol> members) {
    for (TInternetProtocol p : members) Bits = static_cast<uint8_t>(Bits | (1u << p));
  }
  constexpr bool Contains(TInternetProtocol p) const { return (Bits >> p) & 1u; }
  constexpr void Include(TInternetProtocol p) { Bits = static_cast<uint8_t>(Bits | (1u << p)); }
  constexpr void Exclude(TInternetProtocol p) { Bits = static_cast<uint8_t>(Bits & ~(1u << p)); }
  constexpr bool operator==(const TInternetProtocols&) const = default;
};

// Indexed by TInternetProtocol.
inline constexpr const char* InternetProtocolSchemes[] = {"", "ftp", "http", "https"};
inline constexpr int32_t InternetProtocolDefaultPorts[] = {0, 21, 80, 443};
// The identifiers, as stored files spell them.
inline constexpr const char* InternetProtocolNames[] = {"ipUnknown", "ipFTP", "ipHTTP", "ipHTTPS"};

struct TURLParts {
  TInternetProtocol Protocol = ipUnknown;
  std::string Host;
  int32_t Port = 0;
  std::string UserName, Password, Folder, FileName;
};

// False only for a URL without a colon or with a scheme other than ftp, http
// and https. A malformed rest still answers true, with only Protocol and the
// default Port set and every text empty, so callers that need a usable URL test
// Host (IsValidURL does). An ftp URL without a user name logs in as
// "anonymous" with defaultPassword. Folder and FileName are percent-decoded;
// a query belongs to FileName (or to Host when no "/" follows the host).
bool ParseURL(std::string_view url, std::string_view defaultPassword, TInternetProtocol& protocol, std::string& host,
              int32_t& port, std::string& userName, std::string& password, std::string& folder,
              std::string& fileName);
bool ParseURL(std::string_view url, std::string_view defaultPassword, TURLParts& parts);

// ParseURL answers true, with a host and a port above 0.
bool IsValidURL(std::string_view url);

// "scheme://host", with "user:password@" unless the user is empty or anonymous,
// and ":port" unless it is the default. Nothing is percent-encoded; an empty
// scheme is "ftp".
std::string BuildURL(std::string_view host, int32_t port, std::string_view userName, std::string_view password,
                     std::string_view scheme, int32_t defaultPort);

// The reference made absolute against base: "/..." replaces the path, leading
// ".." segments climb the base's folder, anything with "://" stands as it is.
std::string ResolveURL(std::string_view base, std::string_view reference);

// The URL with its password shown as "***" (unchanged when mask is false or
// there is no password).
std::string MaskURLPassword(std::string_view url, bool mask);

// The first ftp URL in text, or failing that the first http URL; empty when
// there is none. It runs to the blank before the next URL, or to the end.
std::string ExtractFirstURL(std::string_view text);

// "%%" becomes "%", "%XX" of a value of 32 or more becomes that byte; any other
// "%" stays as it is.
void PercentDecode(std::string& s);

// RFC 4648 Base64 with padding and no line breaks.
std::string Base64Encode(std::string_view data);

}  // namespace ferlo
