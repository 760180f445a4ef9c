// What an FTP test peer printed before a NOOP sent now: every command the
// client sent before it, also one that no reply answered. The peers print a
// command when it arrives, so the NOOP's line marks the end.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ftp/ftp_connection.h"
#include "ftp/ftp_server.h"
#include "ftp/ftp_transaction.h"
#include "support/peer_process.h"

namespace ferlo::test {

inline std::vector<std::string> PeerLinesBeforeNoop(TFTPServer* server, TFTPConnection* connection,
                                                    PeerProcess& peer) {
  class TNoop : public TFTPTransaction {
   public:
    using TFTPTransaction::TFTPTransaction;
    void Execute() override {
      SendLine("NOOP");
      Succeeded = GetReply(true) == 2;
    }
  };
  // On a thread of its own: the main thread never waits for the network.
  std::thread([&] { server->ManageTransaction(TTransaction::Create<TNoop>(connection)); }).join();
  std::vector<std::string> lines = peer.LinesUntil("CMD NOOP");
  if (lines.empty() || lines.back() != "CMD NOOP") {
    ADD_FAILURE() << "the peer never said CMD NOOP";
    return lines;
  }
  lines.pop_back();
  return lines;
}

}  // namespace ferlo::test
