/*
 * Guesses the kind of FTP server by searching its reply lines for known pieces of text. Each
 * public function hands its lines to Detect, which runs one matcher per line and stops at the
 * first answer other than stAutoDetect. Greeting and HELP lines are compared as received, SYST
 * lines partly in lower case. Nothing is kept between calls, and the order of the table rows
 * decides when several texts fit.
 */
#include "ftp/server_detection.h"

#include <string_view>

#include "rtl/string_list.h"

namespace ferlo {

namespace {

// A text looked for anywhere in a line, and the answer it gives. Type must not be stAutoDetect,
// which the search takes as no match, and an empty Text would match every line.
struct TSignature {
  std::string_view Text;
  TServerType Type;
};

// Greetings are compared exactly as received.
constexpr TSignature kGreeting[] = {
    {"WAR-FTPD", stWarFTPD},
    {" MUSIC/SP", stMusic},
    {"Spartacus KNET", stIBM_Spartacus_KNET},
    {"- qnx -", stQNX2},
    {"(UniTree", stUniTree},
    {"NetWare v4", stNetwareV4},
    {"Serv-U FTP", stServU},
    {" WFTPD ", stWFTPD},
    {"HellSoft", stHellSoft},
    {"Novell LAN W", stSuperTCP},
    {"(EXOS", stUnisys5000},
    {"(XElink", stPRIMOS},
    {"VersaTerm ", stMAC_VersaTerm},
    {"KNET/MVS", stIBM_MVS_KNET},
    {"RSX", stPDP11_RSX11M},
    {"N1BEE", stKA9Q_NOS},
    {"IBM OS/2 TCP/IP", stIBM_PC_TCPIP},
    {" OS-9 ", stOS9},
    {"GCOS", stBULL_GCOS},
    {"BULL", stBULL_GCOS},
    {"Amiga ", stAmiga},
    {"JNOS", stKA9Q_NOS},
    {"Rational FTP", stIBM_R1000},
    {"CP-6 FTP", stBULL_CP6},
    {"DOS FTP Server 3.", stFTP_PC_TCP3},
    {" OS/2 - FTP", stIBM_OS2},
};

// The first kSystExactRows rows of the SYST table are compared with the line as
// received, the rest with the line in lower case.
constexpr int kSystExactRows = 9;
// Rows past the first nine must be in lower case, or they can never match. Adding a row among
// those nine means raising kSystExactRows. Narrow texts stand before wider ones: "qvt/net 4" would
// never be reached below "qvt".
constexpr TSignature kSyst[] = {
    {"215 MPE/iX", stHP3000},
    {" MUSIC/SP", stMusic},
    {"WAR-FTPD", stWarFTPD},
    {"RSX", stPDP11_RSX11M},
    {"UniTree", stUniTree},
    {"NetWare v4", stNetwareV4},
    {" PRIMOS ", stPRIMOS},
    {"VersaTerm ", stMAC_VersaTerm},
    {"HellSoft", stHellSoft},
    {"windows_nt", stMicrosoftNT},
    {" pc ", stIpswitch},
    {"macos peter", stMAC_PeterServer},
    {"os/2 operating", stIBM_PC_TCPIP},
    {"ultrix", stUNIX},
    {"unix", stUNIX},
    {"mvs", stIBM_MVS},
    {"qvt/net 4", stQVTNet4},
    {"qvt", stQVTNet},
    {"ncsa", stNCSA_CUTCP},
    {"chameleon", stChameleon},
    {"netmanage", stChameleon},
    {"windows [multinet", stTGV_MultiNet},
    {"vms", stVMS_UCX},
    {"multinet", stVMSMultiNet},
    {"os/400", stIBM_AS400},
    {" mts sys", stIBM_PC_TCPIP},
    {" vm ", stIBM_VM},
    {" vm/esa", stIBM_VM},
    {" vm/cms", stIBM_VM},
    {"vos", stStratusVOS},
    {"m28", stStratusVOS},
    {"tandem", stTandem},
    {"dos ftp server 3.", stFTP_PC_TCP3},
};

constexpr TSignature kHelp[] = {
    {"NCSA", stNCSA_CUTCP},
    {"CUTCP", stNCSA_CUTCP},
    {"MACB", stMAC_NCSA},
    {"HellSoft", stHellSoft},
    {"214-PC FTP server", stQVTNet},
    {"QVT", stQVTNet},
};

bool Contains(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

// ASCII only: replies are bytes in whatever code page the server uses.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <size_t N>
TServerType MatchCaseSensitive(const TSignature (&table)[N], std::string_view line) {
  for (const TSignature& row : table)
    if (Contains(line, row.Text)) return row.Type;
  return stAutoDetect;
}

TServerType MatchSystLine(std::string_view line) {
  const std::string lower = LowerAscii(line);
  int row = 0;
  for (const TSignature& sig : kSyst) {
    // The counter goes up for every row tried, so rows 0 to 8 see the line as received and row 9,
    // "windows_nt", is the first to see the lower-case copy.
    std::string_view subject = row++ < kSystExactRows ? line : std::string_view(lower);
    if (!Contains(subject, sig.Text)) continue;
    // Both MultiNet and UCX answer with "VMS"; MultiNet names itself as well.
    if (sig.Type == stVMS_UCX && Contains(lower, "multinet")) return stVMSMultiNet;
    return sig.Type;
  }
  return stAutoDetect;
}

// Line order outranks table order: a match in the last row on the first line beats a match in the
// first row on the second. An empty list gives stAutoDetect.
template <typename Lines, typename Match>
TServerType Detect(const Lines& lines, int count, Match match) {
  for (int i = 0; i < count; ++i) {
    TServerType t = match(std::string_view(lines[i]));
    if (t != stAutoDetect) return t;
  }
  return stAutoDetect;
}

// Detect calls its matcher with the line alone, so these two bind the table.
auto GreetingMatch = [](std::string_view l) { return MatchCaseSensitive(kGreeting, l); };
auto HelpMatch = [](std::string_view l) { return MatchCaseSensitive(kHelp, l); };

int Count(const std::vector<std::string>& v) { return static_cast<int>(v.size()); }

}  // namespace

TServerType DetectServerFromGreeting(const TStringList& lines) { return Detect(lines, lines.Count(), GreetingMatch); }
TServerType DetectServerFromSyst(const TStringList& lines) { return Detect(lines, lines.Count(), MatchSystLine); }
TServerType DetectServerFromHelp(const TStringList& lines) { return Detect(lines, lines.Count(), HelpMatch); }

TServerType DetectServerFromGreeting(const std::vector<std::string>& lines) {
  return Detect(lines, Count(lines), GreetingMatch);
}
TServerType DetectServerFromSyst(const std::vector<std::string>& lines) {
  return Detect(lines, Count(lines), MatchSystLine);
}
TServerType DetectServerFromHelp(const std::vector<std::string>& lines) {
  return Detect(lines, Count(lines), HelpMatch);
}

}  // namespace ferlo
