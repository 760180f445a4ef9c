// ferlo: the command-line host. It loads the library through its exports like
// any other host.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "boundary/host/ferlo_components.h"
#include "boundary/host/host_loader.h"
#include "check.h"
#include "copy.h"
#include "dialog_host.h"
#include "net/tls_layer.h"
#include "inspect.h"
#include "listing.h"
#include "transfer.h"

namespace {

// On standard output with status 0 when asked for; on standard error with the
// usage-error status otherwise.
int Usage(bool asked = false) {
  // The text is itself the format string, so a percent sign added to it must be doubled.
  std::fprintf(asked ? stdout : stderr,
               "usage: ferlo [--library FILE] COMMAND\n"
               "commands:\n"
               "  selftest [LEVEL]   load the library, switch the debug log on and show it\n"
               "  inspect FILE       list a profile's, class's or options file's elements and settings\n"
               "  get [OPTIONS] ftp[es]://[user[:password]@]host[:port]/path LOCALFILE\n"
               "  put [OPTIONS] LOCALFILE ftp[es]://[user[:password]@]host[:port]/path\n"
               "                     move one file (or a folder's files by mask) through the library's transfer\n"
               "                     component, showing the server log; options --active, --ascii, --resume,\n"
               "                     --limit BYTES_PER_SECOND, --retries N, --quiet, --site PROFILE (a stored\n"
               "                     site profile instead of the URL's server and log-in; the URL may then be\n"
               "                     a bare path); the password may come from FERLO_FTP_PASSWORD\n"
               "  get [OPTIONS] http[s]://[user[:password]@]host[:port]/path LOCALFILE|FOLDER\n"
               "                     download one URL through the library's transfer component, showing the\n"
               "                     request, the status line and the headers; options --resume, --limit,\n"
               "                     --retries N, --quiet; the password may come from FERLO_HTTP_PASSWORD\n"
               "  listing [--type SERVERTYPE] [--today YYYY-MM-DD] [--long] FILE\n"
               "                     parse a saved LIST reply (- for standard input) as the library does\n"
               "  copy [OPTIONS] ftp://[user[:password]@]host[:port]/path ftp://[user[:password]@]host[:port]/path\n"
               "                     copy one file (or, with * or ? in its name, the matching files of a\n"
               "                     folder) from one server to the other (FXP) through the queue, showing both\n"
               "                     servers' logs; options --retr-first, --quiet\n"
               "  ls [--long] [--type SERVERTYPE] [--active] [--verbose | --quiet] [--site PROFILE]\n"
               "     ftp[es]://[user[:password]@]host[:port]/folder/\n"
               "                     list one server folder through the library's transfer component\n"
               "  check [--input FILE] [--parallel N] [--timeout SECONDS] [--attempts N]\n"
               "        [--format text|csv|json] [--verbose] [--quiet] [URL...]\n"
               "                     test ftp, http and https URLs through the library's link checker\n"
               "  open-dialog [--quiet] [--single] ftp://[user[:password]@]host[:port]/folder/|PROFILE [LOCALDIR]\n"
               "                     show the library's Open dialog on that server and download what is chosen\n"
               "                     into LOCALDIR (default: the current folder)\n"
               "  save-dialog [--quiet] [--fixed-name] ftp://[user[:password]@]host[:port]/folder/|PROFILE FILE...\n"
               "                     show the library's Save dialog and upload the files where it points\n"
               "ftpes:// is FTP with TLS required (AUTH TLS); https and ftpes check the server's certificate\n"
               "against the system's trusted authorities (FERLO_CA_FILE names another file of them);\n"
               "--insecure (get, put, ls) skips that check and says so on standard error\n");
  return asked ? 0 : 2;
}

// Calls the exports one after another on a library already loaded and prints what they answer. A
// socket layer that does not start gives status 1; a missing transfer interface is merely
// reported, and a log that cannot be opened shows as an empty section.
int SelfTest(ferlo::TFerloLibrary& lib, int level) {
  if (!lib.InitializeWinSock()) {
    std::fprintf(stderr, "ferlo: the socket layer did not start\n");
    return 1;
  }
  lib.SetApplicationInstance(nullptr);
  // The level is narrowed to eight bits, so only -128 to 127 arrive unchanged: 300 becomes 44.
  lib.DebugInitialize(static_cast<int8_t>(level));
  std::printf("library: %s\n", lib.FileName().c_str());
  std::printf("online: %s\n", lib.SystemIsOnline() ? "yes" : "no");
  ferlo::TFerloTransfer transfer;
  transfer.SetName("FerloTransfer1");
  ferlo::IFerloComponent* intf = nullptr;
  // intf starts as null and is tested afterwards, so a call that leaves it alone counts as no
  // interface. One received is released while transfer still exists.
  lib.GetFerloInterface(&transfer, &intf);
  std::printf("transfer interface: %s\n", intf ? "yes" : "not yet available");
  if (intf) intf->Release();
  // The log is looked for beside the library: /opt/ferlo/lib.so gives /opt/ferlo/Debug.txt. For a
  // name without a slash find_last_of returns npos, npos + 1 wraps to 0, and plain Debug.txt in
  // the current folder is left.
  std::string log = lib.FileName().substr(0, lib.FileName().find_last_of('/') + 1) + "Debug.txt";
  std::ifstream in(log, std::ios::binary);
  std::printf("--- %s ---\n", log.c_str());
  // An empty or unopened file sets the fail bit on std::cout here; the closing line still appears
  // because printf does not look at that bit.
  std::cout << in.rdbuf();
  std::printf("--- end ---\n");
  return 0;
}

}  // namespace

// Settles the library's file, strips the arguments dealt with here and hands the rest to one
// command, whose return value becomes the exit status. i is throughout the index of the first
// argument not yet used.
int main(int argc, char** argv) {
  std::string library = ferlo::SFerloLibraryName;
  // Later choices win: the built-in name, then FERLO_LIBRARY, then --library. A variable that is
  // set but empty counts as unset.
  if (const char* env = std::getenv("FERLO_LIBRARY"); env && *env) library = env;
  int i = 1;
  // --library is looked for only in front of the command, and only with a value after it.
  if (i + 1 < argc && std::string(argv[i]) == "--library") {
    library = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return Usage();
  std::string cmd = argv[i++];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return Usage(true);
  if (cmd == "get" || cmd == "put" || cmd == "inspect" || cmd == "copy")
    for (int j = i; j < argc; ++j)
      if (std::string(argv[j]) == "--help" || std::string(argv[j]) == "-h") return Usage(true);
  // The flag has to be gone before the command parses its arguments, since TransferCommand refuses
  // options it does not know. Verification is switched here so that the choice is made before the
  // command connects.
  if (cmd == "get" || cmd == "put" || cmd == "ls") {
    // --insecure: as curl's -k, the one way to take a certificate unchecked.
    int kept = i;
    // Closes the gaps in argv in place. With get -k URL FILE, i is 2 and argc 5; URL and FILE move
    // to 2 and 3 and argc becomes 4. kept never passes j, so no argument is overwritten before it
    // is read. After a removal argv[argc] is no longer null, which leaves argc as the only end
    // mark.
    for (int j = i; j < argc; ++j) {
      if (std::string(argv[j]) == "--insecure" || std::string(argv[j]) == "-k") {
        ferlo::SetTLSVerification(false);
        std::fprintf(stderr, "ferlo: warning: --insecure: server certificates are not checked\n");
        continue;
      }
      argv[kept++] = argv[j];
    }
    argc = kept;
  }
  if (cmd == "listing") return ferlo::tools::ListingCommand(argc, argv, i);
  if (cmd == "ls") return ferlo::tools::LsCommand(argc, argv, i, library);
  if (cmd == "inspect") return i < argc ? ferlo::tools::Inspect(argv[i]) : Usage();
  if (cmd == "get" || cmd == "put") return ferlo::tools::TransferCommand(cmd == "put", argc, argv, i, library);
  if (cmd == "check") return ferlo::tools::CheckCommand(library, argc, argv, i);
  if (cmd == "copy") return ferlo::tools::CopyCommand(argc, argv, i);
  if (cmd == "open-dialog" || cmd == "save-dialog") {
    for (int j = i; j < argc; ++j)
      if (std::string(argv[j]) == "--help" || std::string(argv[j]) == "-h") return Usage(true);
    return ferlo::tools::DialogCommand(cmd == "save-dialog", argc, argv, i, library);
  }
  // What is left here is selftest and unknown commands. The library is loaded before the two are
  // told apart, so a file that does not load gives status 1 for either.
  ferlo::TFerloLibrary lib(library);
  if (!lib.Loaded()) {
    std::fprintf(stderr, "ferlo: %s\n", lib.Error().c_str());
    return 1;
  }
  // atoi turns a level that is no number into 0; the default 5 stands only for a missing one.
  if (cmd == "selftest") return SelfTest(lib, i < argc ? std::atoi(argv[i]) : 5);
  return Usage();
}
