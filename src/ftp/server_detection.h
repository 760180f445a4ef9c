// Recognising the kind of FTP server from what it says during log-in: the
// greeting, the SYST reply and the HELP reply.
#pragma once
#include <string>
#include <vector>

#include "storage/server_types.h"

namespace ferlo {

class TStringList;

// Each looks at the lines in order and, within a line, at its table in order;
// the first text found decides. stAutoDetect when nothing matches.
TServerType DetectServerFromGreeting(const TStringList& lines);
TServerType DetectServerFromSyst(const TStringList& lines);
TServerType DetectServerFromHelp(const TStringList& lines);

TServerType DetectServerFromGreeting(const std::vector<std::string>& lines);
TServerType DetectServerFromSyst(const std::vector<std::string>& lines);
TServerType DetectServerFromHelp(const std::vector<std::string>& lines);

}  // namespace ferlo
