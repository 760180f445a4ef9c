// The kinds of FTP server the library tells apart: the site keeps its type by
// identifier, the user sees the display name.
#pragma once
#include <cstdint>
#include <string>

#include "rtl/properties.h"

namespace ferlo {

enum TServerType : uint8_t {
  stAutoDetect,
  stChameleon,
  stFTP_PC_TCP,
  stIBM_PC_TCPIP,
  stIBM_VM,
  stKA9Q_NOS,
  stNCSA_CUTCP,
  stSI_NT_FTPD,
  stSuperTCP,
  stUnisys5000,
  stUNIX,
  stVMSMultiNet,
  stVMS_UCX,
  stQVTNet,
  stMAC_NCSA,
  stMAC_PeterServer,
  stMicrosoftNT,
  stIBM_AS400,
  stIBM_MVS,
  stPDP11_RSX11M,
  stSunSolaris,
  stOS9,
  stIpswitch,
  stBULL_GCOS,
  stIBM_MVS_KNET,
  stAmiga,
  stCDC_Cyber,
  stIBM_R1000,
  stBULL_CP6,
  stIBM_Spartacus_KNET,
  stTandem,
  stStratusVOS,
  stHP3000,
  stServU,
  stWFTPD,
  stNetwareV4,
  stPCNFS_Pro,
  stTGV_MultiNet,
  stFTP_PC_TCP3,
  stQVTNet4,
  stMAC_VersaTerm,
  stHellSoft,
  stIBM_OS2_Warp,
  stPRIMOS,
  stOS2200,
  stUniTree,
  stQNX2,
  stWarFTPD,
  stIBM_OS2,
  stMusic,
  stAOS_VS,
  stPassport160
};

constexpr int ServerTypeCount = 52;

// The identifiers, as stored files spell them.
extern const TEnumNames ServerTypeNames;

// The name shown to the user and in the log; empty for a value out of range.
std::string ServerTypeDisplayName(TServerType type);

}  // namespace ferlo
