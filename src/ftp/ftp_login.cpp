/*
 * Builds the command lines of a log-in through an FTP proxy and sends nothing itself.
 * ProxyParameters gathers the firewall's and the site's settings into one record, Expand puts them
 * into a template, and ProxyLoginPlan turns the results into ordered steps. Each template is
 * expanded twice, once for the line to send and once for the line to show. The finished commands
 * are checked last, so a bad value leaves a plan without steps.
 */
#include "ftp/ftp_login.h"

#include <string_view>

#include "storage/site_information.h"
#include "storage/site_information_items.h"
#include "util/texts.h"

namespace ferlo {

namespace {

constexpr std::string_view kMaskedPassword = "*****";

// A text being expanded: literal pieces of the template, which may still hold
// placeholders, and inserted values, which are final.
struct TPiece {
  std::string Text;
  // False for an inserted value: the search skips it and its percent signs are copied unchanged.
  bool Literal;
};

// Each pass replaces the first remaining occurrence of every placeholder, in
// this order, until a pass finds none; only literal pieces are searched.
std::string Expand(const std::string& text, const TProxyParameters& p, bool forLog) {
  // The table below holds pointers, so the port texts and the mask must be locals that live as
  // long as it does.
  const std::string fwPort = std::to_string(p.FireWallPort);
  const std::string port = std::to_string(p.Port);
  const std::string masked(kMaskedPassword);
  const std::pair<std::string_view, const std::string*> placeholders[] = {
      {"%fwserver%", &p.FireWallHost},
      {"%fwport%", &fwPort},
      {"%fwusername%", &p.FireWallUser},
      {"%fwpassword%", forLog ? &masked : &p.FireWallPassword},
      {"%server%", &p.Host},
      {"%port%", &port},
      {"%username%", &p.User},
      {"%password%", forLog ? &masked : &p.Password},
  };

  // With User "bob" and Host "h", "%username%@%server%" is first cut at %server%, then at
  // %username%. The pieces are then "", bob, "@", h and "", which join to "bob@h".
  std::vector<TPiece> pieces{{text, true}};
  bool replaced = true;
  while (replaced) {  // each replacement shortens the literal text, so this ends
    replaced = false;
    for (const auto& [name, value] : placeholders) {
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i].Literal) continue;
        const size_t at = pieces[i].Text.find(name);
        if (at == std::string::npos) continue;
        // The tail is copied out before the resize cuts it off; as a literal piece of its own it
        // is searched again for further placeholders.
        std::string after = pieces[i].Text.substr(at + name.size());
        pieces[i].Text.resize(at);
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      {TPiece{*value, false}, TPiece{std::move(after), true}});
        replaced = true;
        // One replacement for each placeholder and pass; a second "%server%" in the text waits for
        // the next pass.
        break;
      }
    }
  }

  std::string out;
  for (const TPiece& piece : pieces) {
    if (!piece.Literal) {
      out += piece.Text;
      continue;
    }
    const std::string& s = piece.Text;
    for (size_t i = 0; i < s.size(); ++i) {
      out += s[i];
      // Skips the second sign of a pair, so "100%%" gives "100%" and "%%%%" gives "%%". A single
      // sign stays.
      if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
    }
  }
  return out;
}

}  // namespace

TProxyParameters ProxyParameters(const TFireWallOptions& fireWall, const std::string& host, int32_t port,
                                 const std::string& user, const std::string& password) {
  TProxyParameters p;
  p.FireWallHost = fireWall.HostName;
  p.FireWallPort = fireWall.Port;
  p.FireWallUser = fireWall.UserName;
  p.FireWallPassword = fireWall.EffectivePassword();
  p.Host = host;
  p.Port = port;
  p.User = user;
  p.Password = password;
  return p;
}

TProxyParameters ProxyParameters(const TFireWallOptions& fireWall, const TSiteInformation& site) {
  return ProxyParameters(fireWall, site.HostName(), site.Port, site.UserName(), site.Password());
}

std::string ReplaceProxyParameters(const std::string& text, const TProxyParameters& params) {
  return Expand(text, params, false);
}

std::string ReplaceProxyParametersForLog(const std::string& text, const TProxyParameters& params) {
  return Expand(text, params, true);
}

bool IsSafeCommandArgument(const std::string& value) {
  return !HasLineBreakOrNul(value);
}

TProxyLoginPlan ProxyLoginPlan(const TProxyItem& proxy, const TProxyParameters& params) {
  TProxyLoginPlan plan;
  auto add = [&](TProxyLoginStepKind kind, std::string command, std::string logText) {
    plan.Steps.push_back({kind, std::move(command), std::move(logText)});
  };
  // The firewall's own user and password go in as they are, without expansion, so a "%" in them is
  // sent unchanged.
  if (proxy.LogOnFirst) {
    add(plsFireWallUser, "USER " + params.FireWallUser, "USER " + params.FireWallUser);
    add(plsFireWallPassword, "PASS " + params.FireWallPassword, "PASS " + std::string(kMaskedPassword));
  }
  if (!proxy.SpecialCommand.empty())
    add(plsSpecialCommand, ReplaceProxyParameters(proxy.SpecialCommand, params),
        ReplaceProxyParametersForLog(proxy.SpecialCommand, params));
  add(plsUser, "USER " + ReplaceProxyParameters(proxy.UserParameters, params),
      "USER " + ReplaceProxyParametersForLog(proxy.UserParameters, params));

  // The expanded commands are checked, not the templates, because a line break can come from an
  // inserted value as well.
  for (const TProxyLoginStep& step : plan.Steps) {
    if (IsSafeCommandArgument(step.Command)) continue;
    plan.Valid = false;
    plan.ErrorText = "A proxy log-in command holds a line break; nothing was sent";
    // A caller that overlooks Valid still finds nothing to send.
    plan.Steps.clear();
    break;
  }
  return plan;
}

}  // namespace ferlo
