// Values the library supplies itself rather than reading them from a file.
#pragma once

namespace ferlo {

// Sent as the password of anonymous log-ins until the user gives an address.
inline constexpr const char* PlaceholderAnonymousEmail = "anonymous@example.com";

// Hosts with known quirks, matched ignoring case against a site's host name.
// A site for the first one is switched to active (PORT) transfers; the second
// one is marked as not supporting PASV.
inline constexpr const char* PassiveModeOffHost = "ftp.passive-off.invalid";
inline constexpr const char* PASVUnsupportedHost = "ftp.pasv-unsupported.invalid";

// Steps an ancestor lookup takes before it stops: a longer chain of classes
// can only be a loop that slipped past the check in SetAncestor.
inline constexpr int MaxAncestorDepth = 64;

}  // namespace ferlo
