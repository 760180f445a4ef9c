/*
 * Copies a file straight between two FTP servers, with this program working just the two control
 * connections. The destination's transaction hands a source transaction to the source's server,
 * and that one drives both sides through its Partner pointer: folders, representation types, the
 * PASV and PORT pairing, REST, then STOR and RETR. WatchTransfer then polls for the two final
 * replies and shows estimated progress, since no file data passes through here. The outcome
 * returns by two ways: the source sets Succeeded on its partner directly, and the destination
 * reads the source connection's last result. What a server refuses is marked on its site and
 * steers later choices.
 */
#include "ftp/ftp_fxp.h"

#include <algorithm>

#include "ftp/ftp_connection.h"
#include "ftp/ftp_login.h"
#include "ftp/ftp_server.h"
#include "net/internet_server.h"
#include "net/intervals.h"
#include "net/winsock.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "queue/queue_item.h"
#include "queue/queue_manager.h"
#include "rtl/debug_log.h"
#include "rtl/format.h"
#include "storage/site_information.h"
#include "util/texts.h"

namespace ferlo {

using namespace platform;

namespace {

std::string SiteName(TFTPTransaction& t) {
  TSiteInformation* site = t.SiteInfo();
  return site ? site->GetName() : std::string();
}

// inet_ntoa answers from a buffer that a later call overwrites, so the text is copied into a
// string at once. The address goes in as it stands, in network byte order.
std::string Dotted(uint32_t address) { return inet_ntoa(in_addr{address}); }

// ABOR, and its replies read. A server whose data connection was open but
// idle answers 225 alone and never gives the transfer command a final
// reply: nothing more is owed then.
void AbortOn(TFTPTransaction& side) {
  if (!side.IsLoggedIn()) return;
  side.SendLine("ABOR");
  // The cap on rounds keeps a server that goes on sending replies from holding the thread here for
  // good. Class 0 means no reply was obtained, so waiting for the rest is given up.
  for (int32_t rounds = 0; side.PendingReplies > 0 && rounds < 1000; ++rounds) {
    if (side.GetReply(true) == 0) break;
    if (side.ReplyCode == 225) {
      side.PendingReplies = 0;
      break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TFTPFXPTransaction

TFTPFXPTransaction::TFTPFXPTransaction(TSocketConnection* connection, TTransferQueueItem* item)
    : TFTPFileTransferTransaction(connection, item, item ? item->Destination().Folder() : std::string()) {}

// Lets the source transaction pass its own side's folder, where the public constructor takes the
// destination's.
TFTPFXPTransaction::TFTPFXPTransaction(TSocketConnection* connection, TTransferQueueItem* item,
                                       const std::string& folder)
    : TFTPFileTransferTransaction(connection, item, folder) {}

void TFTPFXPTransaction::Execute() {
  // The connection pointer is atomic, so it is loaded once and the local copy is used from there
  // on. The hold on the server is kept until this method returns. One connection cannot play both
  // sides, because the replies to RETR and STOR would arrive mixed on it.
  TSocketConnection* source = QueueItem && QueueItem->HasSource() ? QueueItem->Source().Connection.load() : nullptr;
  TServerHold server = source ? source->HoldServer() : TServerHold();
  if (!source || !server || source == Connection()) {
    Succeeded = false;
    ErrorText = "No connection to the source server";
    return;
  }
  server->ManageTransaction(TTransaction::Create<TFTPSourceFXPTransaction>(source, this, QueueItem));
  // The source transaction has already written Succeeded on this object as its partner, so both
  // sides have to report success. Flags are merged, while the error text is replaced by the
  // source's.
  Succeeded = Succeeded && source->LastSucceeded();
  Flags |= source->LastFlags();
  ErrorText = source->LastErrorText();
}

// ---------------------------------------------------------------------------
// TFTPSourceFXPTransaction

TFTPSourceFXPTransaction::TFTPSourceFXPTransaction(TSocketConnection* source, TFTPFXPTransaction* partner,
                                                   TTransferQueueItem* item)
    : TFTPFXPTransaction(source, item, item ? item->Source().Folder() : std::string()), Partner(partner) {}

void TFTPSourceFXPTransaction::LogBoth(const std::string& text, TLogInfoType type) {
  DoLog(text, type);
  if (sitesDiffer_) Partner->DoLog(text, type);
}

bool TFTPSourceFXPTransaction::TryFXPConnect(TFTPTransferTransaction& pasvSide, TFTPTransferTransaction& portSide,
                                             bool first) {
  Succeeded = false;
  // Tells which of the two commands failed, and so which site the failure is recorded against. It
  // is cleared once the PASV reply has given a usable port.
  bool failedAtPASV = true;
  pasvSide.SendLine("PASV");
  if (pasvSide.GetReply(true) == 2) {
    // The other server connects where the PASV side's control connection
    // goes, whatever address the reply names: no server can point its peer
    // at a third host. Only the port is taken from the reply, checked.
    const uint32_t peer = pasvSide.Connection()->HostAddress();
    uint32_t announced = 0;
    int32_t port = 0;
    if (peer == 0 || !ParsePassivePort(pasvSide.LastLine, peer, announced, port)) {
      // This flag, not the return value, is what keeps Execute from trying the reverse pairing.
      pairingRefused_ = true;
      Flags |= tfConnectFailed;
      ErrorText = "Unable to open data socket";
      return false;
    }
    if (announced != peer)
      LogBoth(Format("%s announced %s for passive mode; %s is told to connect to %s instead", SiteName(pasvSide),
                     Dotted(announced), SiteName(portSide), Dotted(peer)),
              liInformation);
    failedAtPASV = false;
    portSide.SendLine(PortCommand(peer, port));
    Succeeded = portSide.GetReply(true) == 2;
  }
  if (Succeeded) return true;

  std::string message;
  if (failedAtPASV) {
    // Passive mode is switched off only when the server did not know the command; another kind of
    // refusal is not remembered.
    if (pasvSide.IsCommandUnrecognized()) pasvSide.DisablePassive();
    message = Format("%s does not support PASV mode", SiteName(pasvSide));
  } else {
    // A lost connection says nothing about what the server supports.
    if (portSide.ReplyCode != 0) {
      // Marking the site matters beyond this attempt: Execute reads the same bit again when both
      // pairings have failed, and a later copy picks its pairing by it.
      portSide.Flags |= tfPORTUnsupported;
      if (TSiteInformation* site = portSide.SiteInfo()) site->UnsupportedFeatures |= FeatureBit(ufIndirectPORT);
    }
    message = Format("%s does not support indirect PORT commands", SiteName(portSide));
  }
  if (first) LogBoth(message + "; attempting reverse connection sequence...", liInformation);
  return false;
}

uint32_t TFTPSourceFXPTransaction::PauseForSocketActivityOrAbortion() {
  TSocketConnection* s = Connection();
  TSocketConnection* d = Partner->Connection();
  // The result is only logged. The caller polls both connections after each wait whichever event
  // fired, and a plain time-out serves to move the progress estimate on.
  const uint32_t r =
      WaitAny({&s->AbortEvent(), &s->SocketEvent(), &d->AbortEvent(), &d->SocketEvent()}, kEventWaitMilliseconds);
  DebugLog("TFTPSourceFXPTransaction.PauseForSocketActivityOrAbortion, WaitResult = %d", {r}, 9);
  return r;
}

// REST is accepted with a reply of class 3, which asks for the transfer command to follow. Any
// other reply marks the site as unable to resume and asks for an immediate retry, which then
// starts from zero. Class 0 is a missing reply and teaches nothing about the server, so neither is
// done.
bool TFTPSourceFXPTransaction::Resume(TFTPTransferTransaction& side, int64_t offset) {
  side.SendLine(Format("REST %d", offset));
  const int32_t replyClass = side.GetReply(true);
  if (replyClass == 3) return true;
  if (replyClass != 0) {
    if (TSiteInformation* site = side.SiteInfo()) site->UnsupportedFeatures |= FeatureBit(ufResume);
    if (QueueItem) QueueItem->RetryNow = true;
    side.DoLog("Server unable to resume broken downloads", liError);
  }
  Succeeded = false;
  if (ErrorText.empty()) ErrorText = side.ErrorText.empty() ? ReplyErrorText(side.LastLine) : side.ErrorText;
  return false;
}

// Class 5 is a permanent refusal and makes the failure fatal; a 450 leaves it open to another try,
// a 550 does not. With class 0 there is no reply to quote, so the side's own error text is
// preferred.
void TFTPSourceFXPTransaction::FailWith(TFTPTransferTransaction& side, int32_t replyClass) {
  Succeeded = false;
  if (replyClass == 5) Flags |= tfFatal;
  if (replyClass != 0 || side.ErrorText.empty())
    ErrorText = ReplyErrorText(side.LastLine);
  else
    ErrorText = side.ErrorText;
  // The side may be the partner, so its reset and time-out flags are copied to this transaction,
  // whose flags are what the destination reads at the end.
  Flags |= side.Flags & (tfConnectionReset | tfTimedOut);
}

void TFTPSourceFXPTransaction::Execute() {
  TFTPFXPTransaction& destination = *Partner;
  if (!QueueItem) {
    Succeeded = false;
    ErrorText = "No file to transfer";
    return;
  }
  TSiteDescription& sourceSide = QueueItem->Source();
  TSiteDescription& destinationSide = QueueItem->Destination();
  // Both command lines are built and checked before anything is sent, so a refused name leaves
  // both connections as they were.
  const std::string retr = "RETR " + ServerPath(Folder, sourceSide.Name);
  const std::string stor = "STOR " + destination.ServerPath(destination.Folder, destinationSide.Name);
  // A name from a listing must not end the command and start another.
  if (!IsSafeCommandArgument(retr) || !IsSafeCommandArgument(stor)) {
    Succeeded = false;
    Flags |= tfFatal;
    ErrorText = LineBreakRefusedText;
    DoLog(ErrorText, liError);
    return;
  }

  // 1. Both folders.
  if (!EnterFolder() || !destination.EnterFolder()) {
    // The destination's folder is not entered when the source's fails. The source's error text
    // wins, and the destination's fills in when there is none.
    Succeeded = false;
    if (ErrorText.empty()) ErrorText = destination.ErrorText;
    return;
  }

  // 2. Representation types, command order.
  TSiteInformation* sourceSite = SiteInfo();
  TSiteInformation* destinationSite = destination.SiteInfo();
  if (!sourceSite || !destinationSite) {
    Succeeded = false;
    ErrorText = "No connection to the source server";
    return;
  }
  // Decides whether messages and statistics go to two sites or one; it has to be set before the
  // first LogBoth.
  sitesDiffer_ = sourceSite != destinationSite;
  SetTransferType();
  destination.SetTransferType();
  bool storFirst = destinationSite->FXPOptions().SendSTORCommandFirst;
  Succeeded = false;

  // 3. Which side listens.
  enum { kNone, kImpossible, kNoCombination, kChosen } outcome = kNone;
  TFTPTransferTransaction* pasvSide = nullptr;
  TFTPTransferTransaction* portSide = nullptr;
  // The preferred pairing has the source listen and the destination connect; the reverse is chosen
  // when the bits already known rule that out. For example, a source without PASV needs a
  // destination that has it and a source that accepts an indirect PORT. If neither site has PASV
  // nobody can listen, which is a different message from a mismatch of features.
  if (!sourceSite->Unsupported(ufPASVMode)) {
    if (!destinationSite->Unsupported(ufIndirectPORT)) {
      pasvSide = this;
      portSide = &destination;
    } else if (!destinationSite->Unsupported(ufPASVMode) && !sourceSite->Unsupported(ufIndirectPORT)) {
      pasvSide = &destination;
      portSide = this;
    } else {
      outcome = kNoCombination;
    }
  } else if (destinationSite->Unsupported(ufPASVMode)) {
    outcome = kImpossible;
  } else if (!sourceSite->Unsupported(ufIndirectPORT)) {
    pasvSide = &destination;
    portSide = this;
  } else {
    outcome = kNoCombination;
  }

  // 4, 5. The pairing, then the reverse one.
  if (pasvSide) {
    outcome = kChosen;
    if (!TryFXPConnect(*pasvSide, *portSide, true)) {
      if (pairingRefused_) return;
      // The destination's wish for STOR first holds for the first pairing only; after the swap
      // RETR goes first.
      storFirst = false;
      std::swap(pasvSide, portSide);
      TryFXPConnect(*pasvSide, *portSide, false);
      if (pairingRefused_) return;
    }
    if (!Succeeded) {
      // What the attempts taught decides.
      if (!sourceSite->Unsupported(ufPASVMode)) {
        if (destinationSite->Unsupported(ufIndirectPORT)) outcome = kNoCombination;
      } else if (destinationSite->Unsupported(ufPASVMode)) {
        outcome = kImpossible;
      } else if (sourceSite->Unsupported(ufIndirectPORT)) {
        outcome = kNoCombination;
      }
    }
  }

  // An abort during the pairing ends the copy here: nothing is learnt from it.
  if (Terminated || destination.Terminated) {
    // This check comes before the outcomes are judged, so that a user's abort is not reported as a
    // lack of server features.
    Succeeded = false;
    if (ErrorText.empty()) ErrorText = destination.ErrorText;
    return;
  }

  // 6.
  if (outcome == kImpossible) {
    Succeeded = false;
    Flags |= tfFatal;
    ErrorText = "FXP transfers are impossible unless at least one of the servers supports PASV mode";
    return;
  }
  if (outcome == kNoCombination) {
    Succeeded = false;
    Flags |= tfFatal;
    ErrorText = "No suitable combination of commands (supported by both sites) is available in order to perform "
                "FXP transfers";
    return;
  }

  // 7. Resume on both servers.
  // A server known to refuse REST is asked once: the retry it asks for runs
  // without resuming.
  const bool resumable = !sourceSite->Unsupported(ufResume) && !destinationSite->Unsupported(ufResume);
  // The size already at the destination is the restart point: with 4096 bytes there, both servers
  // are sent REST 4096. Zero means a copy from the start, and no REST is sent.
  const int64_t restartOffset =
      QueueItem->CollisionAction == caResume && resumable ? destinationSide.Size() : 0;
  if (restartOffset > 0) {
    // Both servers have to accept the same offset; if only one did, the bytes would land at the
    // wrong place in the file. REST applies to the transfer command that follows it, so nothing
    // else may be sent on either connection in between.
    if (!Resume(*this, restartOffset) || !Resume(destination, restartOffset)) return;
  }

  // 8-10. The transfer commands.
  if (storFirst) {
    destination.SendLine(stor);
    const int32_t c = destination.GetReply(true);
    // Class 1 is the preliminary reply: the server has accepted the command and a final reply is
    // still to come, which WatchTransfer collects.
    destination.Succeeded = c == 1;
    if (!destination.Succeeded) {
      FailWith(destination, c);
      AbortOn(destination);
      return;
    }
  }
  SendLine(retr);
  {
    const int32_t c = GetReply(true);
    Succeeded = c == 1;
    if (!Succeeded) {
      FailWith(*this, c);
      // The destination may already have accepted STOR and be waiting for data that will not come.
      AbortOn(destination);
      return;
    }
  }
  // The announcement of the RETR reply, before the STOR reply replaces nothing
  // of it: LastLine here is the source's.
  const int64_t expected = ExpectedSize();
  if (!storFirst) {
    destination.SendLine(stor);
    const int32_t c = destination.GetReply(true);
    destination.Succeeded = c == 1;
    if (!destination.Succeeded) {
      FailWith(destination, c);
      // RETR has been accepted by now, so the source has to be stopped as well as the destination.
      AbortOn(*this);
      AbortOn(destination);
      return;
    }
  }

  // 11.
  if (sitesDiffer_) {
    DoLog(Format("Sending \"%s\" to %s", sourceSide.Name, destinationSite->GetName()), liInformation);
    destination.DoLog(Format("Receiving \"%s\" from %s", destinationSide.Name, sourceSite->GetName()),
                      liInformation);
  }

  // 12-14.
  WatchTransfer(restartOffset, expected);
}

void TFTPSourceFXPTransaction::WatchTransfer(int64_t restartOffset, int64_t expected) {
  TFTPFXPTransaction& destination = *Partner;
  TSiteInformation* sourceSite = SiteInfo();
  TSiteInformation* destinationSite = destination.SiteInfo();
  // A destination file larger than the announced size would make the count negative. With an
  // offset of 500 and 300 expected, start becomes 300 and the copy counts 0 bytes.
  const int64_t start = std::min(restartOffset, expected);
  StartOffset = start;
  TTransferQueueManager* manager = QueueItem->Manager();
  // Bytes per second as measured by the last copy. With 0 the estimate stays at start until the
  // copy finishes.
  const int32_t rate = manager ? manager->LastFXPTransferRate : 0;
  LogBoth(Format("Using an estimated FXP transfer rate of %s", Format("%f KB/s", rate / 1024.0)), liInformation);

  // Until now success meant that the transfer command was accepted; from here it means that the
  // copy is complete.
  Succeeded = false;
  destination.Succeeded = false;
  bool sourceDone = false, destinationDone = false;
  int64_t estimate = start;
  // Elapsed time is taken by unsigned subtraction, which stays right when the tick counter wraps.
  const uint32_t started = GetTickCount();
  // Once one server has finished, the other has moved the same bytes: its
  // final reply is owed within its site's response time-out, not never.
  uint32_t firstDone = 0;
  for (;;) {
    QueueItem->SetProgress(psRunning, estimate, start, expected);

    // A final reply of another class, or a lost control connection, ends
    // the copy as failed: the other server's transfer is aborted.
    TFTPTransferTransaction* failed = nullptr;
    int32_t failedClass = 0;
    if (!destinationDone) {
      // Class 0 on a live connection means nothing has arrived yet, and class 1 is a further
      // preliminary reply; both leave the loop waiting. Only class 2 finishes this side.
      const int32_t c = destination.GetReply(false);
      if (c == 2)
        destinationDone = true;
      else if (c > 2 || (c == 0 && !destination.Connection()->Connected()))
        failed = &destination, failedClass = c;
    } else {
      destination.Connection()->HandleSocketEvents();
    }
    if (!sourceDone && !failed) {
      const int32_t c = GetReply(false);
      if (c == 2)
        sourceDone = true;
      else if (c > 2 || (c == 0 && !Connection()->Connected()))
        failed = this, failedClass = c;
    } else if (sourceDone) {
      Connection()->HandleSocketEvents();
    }

    if ((sourceDone != destinationDone) && !failed) {
      const uint32_t now = GetTickCount();
      // Zero stands for "not set", so a tick count of exactly 0 is stored as 1.
      if (firstDone == 0) firstDone = now ? now : 1;
      TFTPTransferTransaction& waiting = sourceDone ? static_cast<TFTPTransferTransaction&>(destination) : *this;
      const int32_t timeOut = waiting.Connection()->GetResponseTimeOut();
      // The time-out is in seconds: with 30, the slower side fails 30000 ms after the first one
      // finished. Zero or less switches the limit off.
      if (timeOut > 0 && now - firstDone >= static_cast<uint32_t>(timeOut) * 1000u) {
        waiting.Flags |= tfTimedOut;
        // 10060 is the Winsock code for a timed-out connection. Together with class 0 below, this
        // text is what FailWith passes on instead of an old reply line.
        waiting.ErrorText = WinSockErrorText(10060);
        failed = &waiting;
        failedClass = 0;
      }
    }

    // An abort of either connection (from another thread) ends the copy.
    if (Connection()->Aborted() && !GetAborted()) TTransaction::Abort();
    // The qualified call runs the base class's Abort, whatever a derived class overrides. The
    // GetAborted tests keep it from being repeated on each round.
    if (destination.Connection()->Aborted() && !destination.GetAborted()) destination.TTransaction::Abort();
    Terminated = GetAborted() || destination.GetAborted();

    if (failed) {
      // The reason is taken before AbortOn, which may read further replies on the same side.
      FailWith(*failed, failedClass);
      // ABOR goes only to a side whose transfer is still running; one that has given its final
      // reply has nothing to stop.
      if (failed == this && !destinationDone) AbortOn(destination);
      if (failed == &destination && !sourceDone) AbortOn(*this);
      // A server that never said it finished is told to stop.
      if (failed->Flags & tfTimedOut) AbortOn(*failed);
      return;
    }

    if ((sourceDone && destinationDone) || Terminated) {
      if (Terminated) {
        {
          // The ABOR exchanges run whole although both sides are aborted.
          TAbortSuspension keepDestination(destination);
          TAbortSuspension keepSource(*this);
          AbortOn(destination);
          AbortOn(*this);
        }
        // An abort of either side is set on both, so neither transaction is left looking
        // unaborted.
        Terminated = true;
        SetAborted(true);
        destination.SetAborted(true);
        Succeeded = false;
        destination.Succeeded = false;
        // After a lost connection the error text already set is kept.
        if (!(Flags & tfConnectionReset)) ErrorText = "Aborted by user";
        return;
      }
      // The amount is worked out, not measured: with 10000 expected and a start of 4000, the copy
      // counts as 6000 bytes.
      const int64_t bytes = expected - start;
      const double seconds = static_cast<double>(GetTickCount() - started) / 1000.0;
      const double kbs = seconds > 0 ? static_cast<double>(bytes) / 1024.0 / seconds : 0.0;
      LogBoth(Format("Transferred %.0n bytes in %f seconds (%f KB/s)", static_cast<double>(bytes), seconds, kbs),
              liInformation);
      // Adding 0.5 rounds to the nearest whole number, and the cap keeps the value within 32 bits.
      // 6000 bytes in 4 seconds give 1500; a copy too short for the clock gives 0.
      const int32_t measured =
          seconds > 0 ? static_cast<int32_t>(std::min<double>(static_cast<double>(bytes) / seconds + 0.5, 2147483647.0))
                      : 0;
      QueueItem->DataTransferRate = measured;
      // Becomes the rate that the next copy's progress is estimated from.
      if (manager) manager->LastFXPTransferRate = measured;
      // One site on both sides counts the copy once.
      for (TSiteInformation* site : {sourceSite, sitesDiffer_ ? destinationSite : nullptr}) {
        if (!site) continue;
        Guard statsGuard(site->LockObject());
        TSiteStatistics& stats = site->Statistics();
        stats.BytesFXPed += bytes;
        ++stats.FilesFXPed;
        if (stats.MaxRateFXP() < measured) stats.SetMaxRateFXP(measured);
      }
      BytesTransferred = bytes;
      QueueItem->SetProgress(psFinished, expected, start, expected);
      Succeeded = true;
      destination.Succeeded = true;
      destination.BytesTransferred = bytes;
      destination.DataTransferred = true;
      destination.PostTransfer();
      return;
    }

    PauseForSocketActivityOrAbortion();
    const int64_t wholeSeconds = static_cast<int64_t>((GetTickCount() - started) / 1000);
    // Whole seconds times the assumed rate, capped at the expected size. At 2048 bytes per second
    // from 1000, three seconds give 7144; with 5000 expected, 5000 is shown.
    estimate = std::min<int64_t>(expected, static_cast<int64_t>(rate) * wholeSeconds + start);
  }
}

// ---------------------------------------------------------------------------
// TFTPServer

void TFTPServer::FXP(TSocketConnection* connection, TTransferQueueItem* item) {
  // The connection given is the destination's; the source's is found through the item.
  ManageTransaction(TTransaction::Create<TFTPFXPTransaction>(connection, item));
}

}  // namespace ferlo
