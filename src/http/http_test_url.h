// The HTTP URL test: the head of the file (HEAD, then GET when the server
// refuses HEAD), following redirections; a body is never read.
#pragma once
#include "net/test_url_transaction.h"

namespace ferlo {

class THTTPTestURLTransaction : public TTestURLTransaction {
  FERLO_CLASS(THTTPTestURLTransaction, TTestURLTransaction)
 public:
  using TTestURLTransaction::TTestURLTransaction;
  void Execute() override;
};

}  // namespace ferlo
