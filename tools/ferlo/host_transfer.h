// ferlo get / ferlo put as a host: the transfer goes through TFerloTransfer,
// which loads the library through its exports, and what the tool shows comes
// from the component's events.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ferlo::tools {

struct HostTransferRequest {
  bool Upload = false;
  // ftp:// or http:// (get only); a mask in the last part names a folder's
  // files. A put URL ending in "/" gets the local file's name.
  std::string URL;
  // get: a file, or an existing folder that receives the file under its
  // server name (and a mask's files); put: a file, or FOLDER/MASK.
  std::string Local;
  // Tries after a failed transfer; the component's own policy is one attempt.
  int32_t Retries = 0;
  bool Quiet = false;
  // The library's file; empty for the components' default.
  std::string Library;
  // A stored site profile instead of the URL's server and log-in; URL may
  // then be a bare path on it.
  std::string SitePath;
  bool Active = false;  // PORT instead of PASV
  bool TLS = false;     // FTP over TLS, required (the URL said ftpes://)
  // A download continues the local file; an upload the server's file, from
  // the size SIZE gives.
  bool Resume = false;
  bool ASCII = false;   // TYPE A instead of TYPE I
  uint32_t Limit = 0;   // bytes per second, 0 for none
  std::string Password;  // for a URL's user without one (FERLO_FTP_PASSWORD)
};

// Exit status: 0 success, 1 failure, 130 interrupted (the partial file kept).
int RunHostTransfer(const HostTransferRequest& request);

struct HostListingRequest {
  // ftp://[user[:password]@]host[:port]/folder/, or with SitePath a bare path.
  std::string URL;
  std::string SitePath;
  bool Active = false, TLS = false;
  // A stored server-type identifier (stUNIX...); empty to detect it.
  std::string ServerType;
  std::string Password;  // for a URL's user without one (FERLO_FTP_PASSWORD)
  bool Verbose = false;  // the server log on standard error
  bool Quiet = false;    // not even a progress line
  std::string Library;
};

struct HostListedEntry {
  std::string Name, Owner, Group;
  uint16_t Attributes = 0;
  double Date = 0;
  int64_t Size = 0;
};

// Lists one server folder through the component. Exit status 0 with the
// entries, or 1 with the reason on standard error.
int RunHostListing(const HostListingRequest& request, std::vector<HostListedEntry>& entries);

// A URL with a user and no password of its own gets an empty one ("user:@host",
// as the URL parser wants it); true when it did. The password from elsewhere
// then goes to the site apart from the URL, so that any character may be in it.
bool WithEmptyPassword(std::string& url);

}  // namespace ferlo::tools
