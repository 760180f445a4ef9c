// The FTP server's side of the queue's work.
#pragma once
#include "queue/queue_operations.h"

namespace ferlo {

TQueueFTPOperations FTPQueueOperations();

}  // namespace ferlo
