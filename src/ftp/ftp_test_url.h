// The FTP URL test: log in (the connection's Connect), then ask for the
// file's size.
#pragma once
#include <cstdint>
#include <string>

#include "net/test_url_transaction.h"

namespace ferlo {

class TFTPTestURLTransaction : public TTestURLTransaction {
  FERLO_CLASS(TFTPTestURLTransaction, TTestURLTransaction)
 public:
  using TTestURLTransaction::TTestURLTransaction;
  void Execute() override;
};

// How a test reads the reply to its SIZE command: 2xx and 3xx, and a server
// that does not know SIZE (500, 501, 502, 504), count as an answer for an
// existing file; 550 is a missing file (or a folder); no reply or any other
// code is a failure.
enum TSizeReplyVerdict : int32_t { svFound, svNotFound, svFailed };
TSizeReplyVerdict ClassifySizeReply(int32_t replyCode);

}  // namespace ferlo
