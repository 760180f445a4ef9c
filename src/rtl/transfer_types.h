// The enumerations a host sees in the components' events. The engine's layers
// use the same types, so they live below all of them.
#pragma once
#include <cstdint>

namespace ferlo {

// The kind of a log line.
enum TLogInfoType : int32_t { liCommand, liReply, liInformation, liError };
// The stage of an item's progress: 0, 1 and 2.
enum TProgressStage : int32_t { psBegin, psRunning, psFinished };
// The kind of one side of a queue item.
enum TSiteType : uint8_t { stNone, stLocalSystem, stFTPServer, stHTTPServer };
// Whether a component's queue resolves folders before transferring.
enum TQueueResolving : uint8_t { qrDefault, qrEnabled, qrDisabled };
// The outcome of a URL test.
enum TTestResponse : uint8_t {
  trOK,
  trInvalidURL,
  trTimedOut,
  trUnableToConnect,
  trHostNotFound,
  trFileNotFound,
  trFailed,
  trAborted
};

}  // namespace ferlo
