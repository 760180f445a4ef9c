// The FTP server's side of the queue's work.
#pragma once
#include "queue/queue_item.h"
#include "queue/queue_operations.h"

namespace ferlo {

TQueueFTPOperations FTPQueueOperations();

// The server of an FTP side whose site is not the queue's own: the stored
// site of its path, or a temporary site made from its URL base.
TSideServerFactory FTPSideServerFactory();

}  // namespace ferlo
