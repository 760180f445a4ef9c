// Log-in through an FTP proxy: the placeholders of a proxy type's commands and
// the commands a proxy log-in sends, computed without a connection.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ferlo {

class TFireWallOptions;
class TProxyItem;
class TSiteInformation;

// The values the placeholders stand for, taken when the command is built (a
// prompted firewall password must be in FireWallPassword by then).
struct TProxyParameters {
  std::string FireWallHost;      // %fwserver%
  int32_t FireWallPort = 21;     // %fwport%
  std::string FireWallUser;      // %fwusername%
  std::string FireWallPassword;  // %fwpassword%
  std::string Host;              // %server%
  int32_t Port = 21;             // %port%
  std::string User;              // %username%
  std::string Password;          // %password%
};

TProxyParameters ProxyParameters(const TFireWallOptions& fireWall, const std::string& host, int32_t port,
                                 const std::string& user, const std::string& password);
// The site's password is the one a log-in sends (an anonymous site's is the
// e-mail address).
TProxyParameters ProxyParameters(const TFireWallOptions& fireWall, const TSiteInformation& site);

// Every placeholder written in the text is replaced by its value, and "%%" by
// "%". Inserted values are taken as they are and never searched again, so a
// value cannot expand into another value (a user name "%fwpassword%") or loop.
std::string ReplaceProxyParameters(const std::string& text, const TProxyParameters& params);
// The same text for the log and for error texts: both passwords read "*****".
std::string ReplaceProxyParametersForLog(const std::string& text, const TProxyParameters& params);

// A value sent inside a command must not end it and start another.
bool IsSafeCommandArgument(const std::string& value);

enum TProxyLoginStepKind {
  plsFireWallUser,      // "USER" with the firewall's user name
  plsFireWallPassword,  // only when plsFireWallUser was answered with class 3
  plsSpecialCommand,    // the proxy type's own command, such as "SITE host:port"
  plsUser               // the site's user for the proxy; its reply is the log-in's USER reply
};

struct TProxyLoginStep {
  TProxyLoginStepKind Kind;
  std::string Command;  // the line to send
  std::string LogText;  // the line to show: passwords read "*****"
};

struct TProxyLoginPlan {
  // False when a value holds a line break or NUL; nothing may be sent then.
  bool Valid = true;
  std::string ErrorText;  // names the setting, never its value
  std::vector<TProxyLoginStep> Steps;
};

// The commands of a proxy log-in, in the order they are sent after the proxy's
// class 2 greeting. plsFireWallPassword is sent only when plsFireWallUser is
// answered with class 3 (a missing firewall password is asked for first, and
// the plan built again with it); the firewall log-in as a whole and
// plsSpecialCommand must be answered with class 2 before the next step.
TProxyLoginPlan ProxyLoginPlan(const TProxyItem& proxy, const TProxyParameters& params);

}  // namespace ferlo
