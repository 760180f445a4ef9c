/*
 * Brings the process's socket library up and down, tells whether the machine has an address beyond
 * loopback, and turns socket error codes into text. Startup must report success and version 2.0
 * before the loaded flag is set; any other outcome asks the user about an update, undoes the
 * startup and returns false. The flag and the load counter are atomics shared by the load, unload
 * and query functions. Finalizing drains the startup count and clears the flag.
 */
#include "net/winsock.h"

#include <atomic>

#include "platform/hooks.h"
#include "platform/system.h"
#include "platform/wsa.h"
#include "rtl/debug_log.h"
#include "rtl/format.h"

namespace ferlo {

std::string WinSock2UpdateURL = "https://www.microsoft.com/en-us/download/";

namespace {
std::atomic<bool> g_loaded{false};
// Counts changes from unloaded to loaded, not calls, and unloading leaves it alone: load, load,
// unload, load gives 2.
std::atomic<int> g_loadCount{0};
}  // namespace

bool LoadWinSock2() {
  if (g_loaded.load()) return true;
  g_loaded = true;
  ++g_loadCount;
  return true;
}

void UnloadWinSock2() { g_loaded = false; }
bool WinSock2Loaded() { return g_loaded.load(); }
int WinSock2LoadCount() { return g_loadCount.load(); }

bool InitializeWinSock() {
  platform::WSAData data;
  int r = platform::WSAStartup(0x0002, &data);
  // The order matters: data is read only after a successful startup, and the flag is set only once
  // the version matches. 0x0002 holds the major version in the low byte and the minor in the high
  // byte, so 2.0.
  if (r == 0 && data.wVersion == 0x0002 && LoadWinSock2()) return true;
  int answer = platform::MessageBox(
      "You have an old version of Windows WinSock, and Ferlo needs Winsock 2.0 or higher. Do you want to go to "
      "the Microsoft WinSock 2 Update web site to download the latest WinSock version?",
      "", platform::MB_YESNO | platform::MB_ICONERROR | platform::MB_TASKMODAL | platform::MB_SETFOREGROUND);
  // The answer only decides how the address is offered; both ways go on to the clean-up and return
  // false.
  if (answer == platform::IDYES)
    platform::ShellOpen(WinSock2UpdateURL);
  else
    platform::MessageBox("You can download the Microsoft WinSock 2 Update at the following URL:\r" + WinSock2UpdateURL,
                         "", platform::MB_ICONINFORMATION | platform::MB_TASKMODAL | platform::MB_SETFOREGROUND);
  try {
    // Only a successful startup is balanced here; a failed one took no reference to give back.
    if (r == 0) platform::WSACleanup();
    UnloadWinSock2();
  } catch (...) {
    DebugLogCurrentException("InitializeWinSock(Clean-up)", 4);
  }
  return false;
}

bool SystemIsOnline() {
  for (uint32_t a : platform::MachineAddresses())
    if (a != 0 && (a >> 24) != 127) return true;
  return false;
}

void FinalizeWinSock() {
  while (platform::WSAStartupCount() > 0) platform::WSACleanup();
  UnloadWinSock2();
}

std::string WinSockErrorText(int32_t code) {
  switch (code) {
    case 0: return "";
    case 10004: return "Operation interrupted";
    case 10009: return "Bad file number";
    case 10013: return "Permission denied";
    case 10014: return "Bad address";
    case 10022: return "Invalid argument";
    case 10024: return "Too many open files";
    case 10035: return "Operation would block";
    case 10036: return "Operation now in progress";
    case 10037: return "Operation already in progress";
    case 10038: return "Socket operation on non-socket";
    case 10039: return "Destination address required";
    case 10040: return "Message too long";
    case 10041: return "Protocol wrong type for socket";
    case 10042: return "Protocol not available";
    case 10043: return "Protocol not supported";
    case 10044: return "Socket type not supported";
    case 10045: return "Operation not supported on socket";
    case 10046: return "Protocol family not supported";
    case 10047: return "Address family not supported by protocol family";
    case 10048: return "Address already in use";
    case 10049: return "Address not available";
    case 10050: return "Network is down";
    case 10051: return "Network is unreachable";
    case 10052: return "Network dropped connection on reset";
    case 10053: return "Connection aborted";
    case 10054: return "Connection reset by peer";
    case 10055: return "No buffer space available";
    case 10056: return "Socket is already connected";
    case 10057: return "Socket is not connected";
    case 10058: return "Can't send after socket shutdown";
    case 10059: return "Too many references: can't splice";
    case 10060: return "Operation timed out";
    case 10061: return "Connection refused";
    case 10062: return "Too many levels of symbolic links";
    case 10063: return "File name too long";
    case 10064: return "Host is down";
    case 10065: return "No route to host";
    case 10066: return "Folder not empty";
    case 10067: return "Too many processes";
    case 10068: return "Too many users";
    case 10069: return "Disc quota exceeded";
    case 10070: return "Stale NFS file handle";
    case 10071: return "Too many levels of remote in path";
    case 10091: return "Network sub-system is unusable";
    case 10092: return "WinSock DLL cannot support this application";
    case 10093: return "WinSock not initialized";
    case 11001: return "Host not found [Authoritative]";
    case 11002: return "Host not found [Non-Authoritative]";
    case 11003: return "Non-recoverable error";
    case 11004: return "No Data";
    // Unlisted codes keep their number in the text: a plain errno of 111 gives "Not a WinSock
    // error [111]".
    default: return Format("Not a WinSock error [%d]", code);
  }
}

}  // namespace ferlo
