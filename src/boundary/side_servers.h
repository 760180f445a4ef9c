// The servers of queue sides whose site is not the queue's own: the FTP or
// HTTP server of the side's stored site, or of a temporary site made from the
// side's URL base. The start-up object installs it.
#pragma once
#include "queue/queue_item.h"

namespace ferlo {

TSideServerFactory SideServerFactory();

}  // namespace ferlo
