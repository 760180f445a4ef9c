/*
 * Gives each server type two spellings, one for stored files and one for people. Both tables
 * follow the order of TServerType, so a new type needs an entry at the same place in the enum and
 * in both tables, and a higher ServerTypeCount.
 */
#include "storage/server_types.h"

namespace ferlo {

// Reads left to right, then down: stUNIX is the eleventh entry and has the value 10. Respelling an
// entry would cut it off from files that already hold the old identifier.
const TEnumNames ServerTypeNames{{
    "stAutoDetect",    "stChameleon",
    "stFTP_PC_TCP",    "stIBM_PC_TCPIP",
    "stIBM_VM",        "stKA9Q_NOS",
    "stNCSA_CUTCP",    "stSI_NT_FTPD",
    "stSuperTCP",      "stUnisys5000",
    "stUNIX",          "stVMSMultiNet",
    "stVMS_UCX",       "stQVTNet",
    "stMAC_NCSA",      "stMAC_PeterServer",
    "stMicrosoftNT",   "stIBM_AS400",
    "stIBM_MVS",       "stPDP11_RSX11M",
    "stSunSolaris",    "stOS9",
    "stIpswitch",      "stBULL_GCOS",
    "stIBM_MVS_KNET",  "stAmiga",
    "stCDC_Cyber",     "stIBM_R1000",
    "stBULL_CP6",      "stIBM_Spartacus_KNET",
    "stTandem",        "stStratusVOS",
    "stHP3000",        "stServU",
    "stWFTPD",         "stNetwareV4",
    "stPCNFS_Pro",     "stTGV_MultiNet",
    "stFTP_PC_TCP3",   "stQVTNet4",
    "stMAC_VersaTerm", "stHellSoft",
    "stIBM_OS2_Warp",  "stPRIMOS",
    "stOS2200",        "stUniTree",
    "stQNX2",          "stWarFTPD",
    "stIBM_OS2",       "stMusic",
    "stAOS_VS",        "stPassport160",
}};

namespace {

// The fixed size makes a surplus entry a compile error, but a lacking one would silently leave a
// null pointer at the end.
constexpr const char* kDisplayNames[ServerTypeCount] = {
    "Automatic Detect",
    "Chameleon",
    "FTP PC/TCP",
    "IBM PC TCP/IP",
    "IBM VM",
    "KA9Q/NOS",
    "NCSA/CUTCP",
    "SI NT FTPD",
    "Super TCP",
    "Unisys 5000 (EXOS)",
    "UNIX (standard)",
    "VMS MultiNet",
    "VMS UCX",
    "QVT/Net 2/3",
    "MAC NCSA",
    "MAC Peter Server",
    "Microsoft NT",
    "IBM AS/400",
    "IBM MVS",
    "PDP11 RSX11M",
    "Sun Solaris",
    "OS/9",
    "Ipswitch",
    "BULL GCOS",
    "IBM MVS/KNET",
    "Amiga",
    "CDC Cyber",
    "IBM R1000",
    "BULL CP6",
    "IBM Spartacus KNET",
    "Tandem",
    "Stratus VOS",
    "HP/3000",
    "Serv-U",
    "WFTPD",
    "Netware v4",
    "PCNFS Pro",
    "TGV MultiNet",
    "FTP PC/TCP 3.0",
    "QVT/Net 4.0",
    "MAC VersaTerm",
    "HellSoft",
    "IBM OS2 WARP",
    "PRIMOS",
    "OS2200",
    "UniTree",
    "QNX2",
    "WarFTPD",
    "IBM OS2",
    "Music",
    "AOS/VS",
    "Passport 160",
};

}  // namespace

// Value 51 gives "Passport 160"; 52 and above give the empty string instead of reading past the
// table.
std::string ServerTypeDisplayName(TServerType type) {
  unsigned i = static_cast<unsigned>(type);
  return i < static_cast<unsigned>(ServerTypeCount) ? kDisplayNames[i] : std::string();
}

}  // namespace ferlo
