// Socket-layer start-up, the online test and WinSock error texts.
#pragma once
#include <cstdint>
#include <string>

namespace ferlo {

// Starts the socket layer asking for 2.0; on refusal offers the update page
// through two message boxes, cleans up and answers false.
bool InitializeWinSock();
// The table of the extended socket calls: here they are always present, but
// the load is still counted once, as the callers expect.
bool LoadWinSock2();
void UnloadWinSock2();
bool WinSock2Loaded();
int WinSock2LoadCount();

// True when the machine has an IPv4 address other than loopback. There is no
// dial-up state to ask here, so that test answers false.
bool SystemIsOnline();

std::string WinSockErrorText(int32_t code);

// Where a user is sent for a newer socket layer (a setting; the default is the
// vendor page the texts were written for).
extern std::string WinSock2UpdateURL;

// Library unload: cleanup and table release.
void FinalizeWinSock();

}  // namespace ferlo
