/*
 * Looks up a socket handle's descriptor, giving -1 when unknown.
 */
#include "platform/socket_state.h"

namespace ferlo::platform {

using namespace sockets;

int NativeHandle(SOCKET s) {
  StatePtr st = Handles().Find(s);
  return st ? st->fd : -1;
}

}  // namespace ferlo::platform
