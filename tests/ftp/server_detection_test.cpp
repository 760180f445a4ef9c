/*
 * Runs sample server replies through three detectors, for the greeting, the SYST reply and the
 * HELP reply, and checks which server type comes back. A table row holds the detector to use, the
 * reply lines and the expected type. The table test sends every row through two dispatchers, one
 * passing a vector of strings and one a TStringList, so both ways of calling must give the same
 * answer. Types are compared by display name, which makes a mismatch readable. A second test feeds
 * in raw bytes that the table does not cover.
 */
#include "ftp/server_detection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtl/string_list.h"

namespace ferlo {
namespace {

// Unscoped, so that the table rows can write Greeting, Syst or Help without a prefix.
enum Detector { Greeting, Syst, Help };

// Rows are filled by position, so the order of these fields must match the braces in kCases. The
// text in what is printed when a row fails.
struct Case {
  const char* what;
  Detector detector;
  std::vector<std::string> lines;
  TServerType expected;
};

// The return after the switch gives a value for a Detector outside the three named ones.
TServerType Detect(Detector d, const std::vector<std::string>& lines) {
  switch (d) {
    case Greeting: return DetectServerFromGreeting(lines);
    case Syst: return DetectServerFromSyst(lines);
    case Help: return DetectServerFromHelp(lines);
  }
  return stAutoDetect;
}

// Copies the lines in their order, which matters because the first matching line decides the type.
TServerType RunList(Detector d, const std::vector<std::string>& lines) {
  TStringList list;
  for (const std::string& l : lines) list.Add(l);
  switch (d) {
    case Greeting: return DetectServerFromGreeting(list);
    case Syst: return DetectServerFromSyst(list);
    case Help: return DetectServerFromHelp(list);
  }
  return stAutoDetect;
}

// A multi-line reply: "214-" opens it, "214 " closes it, and the lines between start with a blank
// instead of a code. Both HELP lists must stay above kCases, which copies them while it is being
// initialized.
const std::vector<std::string> kPyftpdlibHelp = {
    "214-The following commands are recognized:",
    " ABOR   ALLO   APPE   CDUP   CWD    DELE   EPRT   EPSV  ",
    " FEAT   HELP   LIST   MDTM   MFMT   MKD    MLSD   MLST  ",
    " MODE   NLST   NOOP   OPTS   PASS   PASV   PORT   PWD   ",
    " QUIT   REIN   REST   RETR   RMD    RNFR   RNTO   SITE  ",
    " SIZE   STAT   STOR   STOU   STRU   SYST   TYPE   USER  ",
    " XCUP   XCWD   XMKD   XPWD   XRMD  ",
    "214 Help command successful."};
const std::vector<std::string> kVsftpdHelp = {
    "214-The following commands are recognized.",
    " ABOR ACCT ALLO APPE CDUP CWD  DELE EPRT EPSV FEAT HELP LIST MDTM MKD",
    " MODE NLST NOOP OPTS PASS PASV PORT PWD  QUIT REIN REST RETR RMD  RNFR",
    " RNTO SITE SIZE SMNT STAT STOR STOU STRU SYST TYPE USER XCUP XCWD XMKD",
    " XPWD XRMD",
    "214 Help OK."};

// Many rows are near misses of a neighbour and pin down how exact a match must be. "220 Welcome to
// WFTPD" ends right after the name and gives no type, while "220 xyz WFTPD 2.0 service ready" has
// a blank on both sides and gives stWFTPD. Keep such pairs together when changing a row.
const Case kCases[] = {
    // The two servers the tests log in to, as they actually answer: neither
    // greeting nor HELP names a type, SYST says UNIX.
    {"pyftpdlib greeting", Greeting, {"220 pyftpdlib 1.5.7 ready."}, stAutoDetect},
    {"vsftpd greeting", Greeting, {"220 (vsFTPd 3.0.3)"}, stAutoDetect},
    {"pyftpdlib SYST", Syst, {"215 UNIX Type: L8"}, stUNIX},
    {"vsftpd SYST", Syst, {"215 UNIX Type: L8"}, stUNIX},
    {"pyftpdlib HELP", Help, kPyftpdlibHelp, stAutoDetect},
    {"vsftpd HELP", Help, kVsftpdHelp, stAutoDetect},

    {"Serv-U", Greeting, {"220 Serv-U FTP Server v6.4 for WinSock ready..."}, stServU},
    {"Serv-U lower case is not Serv-U", Greeting, {"220 serv-u ftp server v6.4 ready"}, stAutoDetect},
    {"War-FTPD", Greeting, {"220- WAR-FTPD 1.65 Ready", "220 Please enter your user name."}, stWarFTPD},
    {"WFTPD needs its blanks", Greeting, {"220 Welcome to WFTPD"}, stAutoDetect},
    {"WFTPD", Greeting, {"220 xyz WFTPD 2.0 service ready"}, stWFTPD},
    {"NetWare", Greeting, {"220 ftp.example.com FTP server (NetWare v4.11) ready."}, stNetwareV4},
    {"UniTree", Greeting, {"220 archive FTP server (UniTree Version 2.1) ready."}, stUniTree},
    {"QNX", Greeting, {"220 host FTP server - qnx - ready"}, stQNX2},
    {"JNOS", Greeting, {"220 host.ampr.org JNOS FTP version 1.11 ready"}, stKA9Q_NOS},
    {"BULL without GCOS", Greeting, {"220 BULL DPX/20 FTP server ready"}, stBULL_GCOS},
    {"OS/2 FTP", Greeting, {"220 warp IBM OS/2 - FTP Server ver 23:42:01 on Aug 13 1997 ready."}, stIBM_OS2},
    {"IBM OS/2 TCP/IP", Greeting, {"220 host IBM OS/2 TCP/IP FTP Server ready"}, stIBM_PC_TCPIP},
    {"DOS FTP 3", Greeting, {"220 pc DOS FTP Server 3.0 ready"}, stFTP_PC_TCP3},
    // Within a line the table's order decides, not the position in the line.
    {"first row wins", Greeting, {"220 Serv-U FTP gateway to WAR-FTPD"}, stWarFTPD},
    // The first line that matches decides, even with a later row.
    {"first line wins", Greeting, {"220-Serv-U FTP", "220 WAR-FTPD"}, stServU},
    {"later line", Greeting, {"220-Welcome", "220-", "220 HellSoft FTP ready"}, stHellSoft},
    {"no lines", Greeting, {}, stAutoDetect},

    {"VMS MultiNet", Syst, {"215 VMS MultiNet V4.3"}, stVMSMultiNet},
    {"VMS UCX", Syst, {"215 VMS system type."}, stVMS_UCX},
    {"TGV before VMS", Syst, {"215 Windows [MultiNet V4.0] VMS"}, stTGV_MultiNet},
    {"Windows NT", Syst, {"215 Windows_NT"}, stMicrosoftNT},
    {"Windows NT with version", Syst, {"215 Windows_NT version 5.0"}, stMicrosoftNT},
    {"MVS", Syst, {"215 MVS is the operating system of this server. FTP Server is running on z/OS."}, stIBM_MVS},
    {"OS/400", Syst, {"215 OS/400 is the remote operating system. The TCP/IP version is \"V5R4M0\"."}, stIBM_AS400},
    {"MPE/iX exact", Syst, {"215 MPE/iX: HP 3000"}, stHP3000},
    {"MPE/iX in other case is not HP", Syst, {"215 mpe/ix"}, stAutoDetect},
    {"Peter's server", Syst, {"215 MACOS Peter's Server"}, stMAC_PeterServer},
    {"QVT/Net 4 before QVT", Syst, {"215 QVT/Net 4.0"}, stQVTNet4},
    {"QVT", Syst, {"215 QVT/Net 3.1"}, stQVTNet},
    {"VM/CMS", Syst, {"215 VM/CMS Level 4"}, stIBM_VM},
    {"Tandem", Syst, {"215 TANDEM NonStop"}, stTandem},
    {"NetWare SYST names nothing", Syst, {"215 NetWare system type."}, stAutoDetect},
    {"PRIMOS needs its case", Syst, {"215 primos "}, stAutoDetect},
    {"PRIMOS", Syst, {"215 PRIMOS Rev 23"}, stPRIMOS},

    {"NCSA", Help, {"214-NCSA Telnet FTP server", "214 end"}, stNCSA_CUTCP},
    {"MACB", Help, {"214-Commands:", " MACB", "214 ok"}, stMAC_NCSA},
    {"PC FTP", Help, {"214-PC FTP server help", "214 end"}, stQVTNet},
    {"HELP is case-sensitive", Help, {"214 ncsa"}, stAutoDetect},
};

TEST(ServerDetection, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(ServerTypeDisplayName(Detect(c.detector, c.lines)), ServerTypeDisplayName(c.expected)) << c.what;
    EXPECT_EQ(ServerTypeDisplayName(RunList(c.detector, c.lines)), ServerTypeDisplayName(c.expected))
        << c.what << " (string list)";
  }
}

TEST(ServerDetection, BytesOutsideAsciiAndNulsDoNotUpset) {
  // The blank after \x80 also ends the hex escape, which would otherwise take in any hex digits
  // that follow.
  std::string line = "215 \xC0\xFF\x80 UNIX";
  // The NUL is added by push_back because one inside the literal would end the text there. The
  // string goes on past it with "tail", and UNIX must still be found.
  line.push_back('\0');
  line += "tail";
  EXPECT_EQ(DetectServerFromSyst(std::vector<std::string>{line}), stUNIX);
  // One line of 1,048,576 bytes, all 0xFF: long input with nothing to recognize must come back as
  // stAutoDetect. The round brackets select the count-and-character constructor.
  EXPECT_EQ(DetectServerFromGreeting(std::vector<std::string>{std::string(1 << 20, '\xFF')}), stAutoDetect);
}

}  // namespace
}  // namespace ferlo
