// The HTTP server's side of the queue's work.
#pragma once
#include "queue/queue_operations.h"

namespace ferlo {

TQueueHTTPOperations HTTPQueueOperations();

}  // namespace ferlo
