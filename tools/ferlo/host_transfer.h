// ferlo get / ferlo put as a host: the transfer goes through TFerloTransfer,
// which loads the library through its exports, and what the tool shows comes
// from the component's events.
#pragma once
#include <cstdint>
#include <string>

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
};

// Exit status: 0 success, 1 failure, 130 interrupted (the partial file kept).
int RunHostTransfer(const HostTransferRequest& request);

}  // namespace ferlo::tools
