/*
 * Checks the text side of logging in through an FTP proxy, with plain values and no connection.
 * Placeholders in a command template are replaced from one set of parameters, a second form of the
 * same text masks passwords for the log, and a proxy item together with those parameters yields
 * the ordered steps to send. Nearly every test starts from the same sample parameters and changes
 * only its own copy, so the expected strings can be read against that one set.
 */
#include "ftp/ftp_login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/site_information_items.h"

namespace ferlo {
namespace {

// Firewall and site values all differ, so a mix-up of the two sides shows in the expected text.
// Both passwords contain "secret", which lets one search find either of them.
TProxyParameters Params() {
  TProxyParameters p;
  p.FireWallHost = "fw.example";
  p.FireWallPort = 2121;
  p.FireWallUser = "fwuser";
  p.FireWallPassword = "fwsecret";
  p.Host = "ftp.example";
  p.Port = 21;
  p.User = "bob";
  p.Password = "bobsecret";
  return p;
}

// Each "%%" pair gives one percent sign and the result is not scanned again, so "%%%%" ends as
// "%%" and not "%". Unknown names and an unclosed "%server" stay as written.
TEST(ReplaceProxyParameters, Table) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"SITE %server%:%port%", "SITE ftp.example:21"},
      {"OPEN %server%", "OPEN ftp.example"},
      {"%username%@%server%:%port%", "bob@ftp.example:21"},
      {"%fwserver% %fwport% %fwusername% %fwpassword%", "fw.example 2121 fwuser fwsecret"},
      {"%server% %server% %server%", "ftp.example ftp.example ftp.example"},
      {"%username%:%password%", "bob:bobsecret"},
      {"100%% sure", "100% sure"},
      {"%%%%", "%%"},
      {"%%server%", "%ftp.example"},  // the placeholder is found first, then "%%"
      {"%unknown% %Server%", "%unknown% %Server%"},  // names are case-sensitive
      {"%server", "%server"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceProxyParameters(c.text, Params()), c.expected) << c.text;
}

// Values go in as they are: they are never searched for placeholders or "%%".
TEST(ReplaceProxyParameters, InsertedValuesAreNeverExpanded) {
  TProxyParameters p = Params();
  // The value contains its own placeholder: scanning the result again would keep inserting it.
  p.Password = "a%password%b";
  EXPECT_EQ(ReplaceProxyParameters("PASS %password%", p), "PASS a%password%b");
  // Where the two placeholders meet, the value also holds "%%", so this catches both a second
  // expansion and a collapse to one percent sign.
  p.Password = "%password%%password%";
  EXPECT_EQ(ReplaceProxyParameters("%password% %password%", p), "%password%%password% %password%%password%");

  p = Params();
  // A user name must not be able to pull the firewall password into the command.
  p.User = "%fwpassword%";
  const std::string out = ReplaceProxyParameters("USER %username%@%server%", p);
  EXPECT_EQ(out, "USER %fwpassword%@ftp.example");
  EXPECT_EQ(out.find("fwsecret"), std::string::npos);

  p = Params();
  p.Password = "50%%off";
  EXPECT_EQ(ReplaceProxyParameters("%password%", p), "50%%off");

  p = Params();
  p.Host = "%port%";  // cannot pull the port in either
  EXPECT_EQ(ReplaceProxyParameters("%server%:%port%", p), "%port%:21");
}

TEST(ReplaceProxyParameters, LogFormMasksBothPasswords) {
  const std::string text = "LOGIN %fwusername% %fwpassword% %username% %password% %server%";
  const std::string logged = ReplaceProxyParametersForLog(text, Params());
  EXPECT_EQ(logged, "LOGIN fwuser ***** bob ***** ftp.example");
  TProxyParameters p = Params();
  // Masking follows the template's placeholders, not the text of a value: a user name that spells
  // "%password%" is logged literally, neither expanded nor starred.
  p.User = "%password%";
  EXPECT_EQ(ReplaceProxyParametersForLog("USER %username%", p), "USER %password%");
}

// One step of a plan: the text to send and the text to log, which differ only where a password is
// part of the command.
struct ExpectedStep {
  TProxyLoginStepKind kind;
  const char* command;
  const char* log;
};

// The five standard proxy types, as a fresh options file has them.
TEST(ProxyLoginPlan, StandardProxyTypes) {
  TProxyItems items(nullptr);
  items.EnsureDefaultProxyItems();
  const struct {
    const char* proxy;
    std::vector<ExpectedStep> steps;
  } cases[] = {
      {"Site",
       {{plsFireWallUser, "USER fwuser", "USER fwuser"},
        {plsFireWallPassword, "PASS fwsecret", "PASS *****"},
        {plsSpecialCommand, "SITE ftp.example:21", "SITE ftp.example:21"},
        {plsUser, "USER bob", "USER bob"}}},
      {"Open",
       {{plsSpecialCommand, "OPEN ftp.example:21", "OPEN ftp.example:21"}, {plsUser, "USER bob", "USER bob"}}},
      {"User After Logon",
       {{plsFireWallUser, "USER fwuser", "USER fwuser"},
        {plsFireWallPassword, "PASS fwsecret", "PASS *****"},
        {plsUser, "USER bob@ftp.example:21", "USER bob@ftp.example:21"}}},
      {"User With No Logon", {{plsUser, "USER bob@ftp.example:21", "USER bob@ftp.example:21"}}},
      {"Transparent",
       {{plsFireWallUser, "USER fwuser", "USER fwuser"},
        {plsFireWallPassword, "PASS fwsecret", "PASS *****"},
        {plsUser, "USER bob", "USER bob"}}},
  };
  for (const auto& c : cases) {
    const TProxyItem* item = items.FindProxy(c.proxy);
    ASSERT_NE(item, nullptr) << c.proxy;
    TProxyLoginPlan plan = ProxyLoginPlan(*item, Params());
    EXPECT_TRUE(plan.Valid) << c.proxy;
    // Stops here on a mismatch, because the loop below indexes both lists by the expected size.
    ASSERT_EQ(plan.Steps.size(), c.steps.size()) << c.proxy;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(plan.Steps[i].Kind, c.steps[i].kind) << c.proxy << " " << i;
      EXPECT_EQ(plan.Steps[i].Command, c.steps[i].command) << c.proxy << " " << i;
      EXPECT_EQ(plan.Steps[i].LogText, c.steps[i].log) << c.proxy << " " << i;
    }
  }
}

TEST(ProxyLoginPlan, PasswordsInCustomCommandsAreMaskedInTheLog) {
  TProxyItems items(nullptr);
  TProxyItem* item = items.AddItem();
  // Without the firewall log-on the plan has just two steps, one from each template below.
  item->LogOnFirst = false;
  item->SpecialCommand = "AUTH %fwusername% %fwpassword%";
  // This is what follows "USER " in the command, so a password can end up in that step too.
  item->UserParameters = "%username%@%server% %password%";
  TProxyLoginPlan plan = ProxyLoginPlan(*item, Params());
  ASSERT_EQ(plan.Steps.size(), 2u);
  EXPECT_EQ(plan.Steps[0].Command, "AUTH fwuser fwsecret");
  EXPECT_EQ(plan.Steps[1].Command, "USER bob@ftp.example bobsecret");
  for (const TProxyLoginStep& s : plan.Steps) {
    EXPECT_EQ(s.LogText.find("secret"), std::string::npos) << s.LogText;
  }
  EXPECT_EQ(plan.Steps[0].LogText, "AUTH fwuser *****");
}

// A line break in any value would end the command and start one of the
// value's choosing.
TEST(ProxyLoginPlan, LineBreaksInValuesSendNothing) {
  TProxyItems items(nullptr);
  items.EnsureDefaultProxyItems();
  const TProxyItem& site = *items.FindProxy("Site");
  // Covers the four values that the "Site" steps use; the site password is in none of them and
  // gets its own check below.
  for (int field = 0; field < 4; ++field) {
    for (const char* value : {"x\r\nDELE important", "x\nQUIT", "x\rQUIT"}) {
      TProxyParameters p = Params();
      std::string* target[] = {&p.FireWallUser, &p.FireWallPassword, &p.Host, &p.User};
      *target[field] = value;
      TProxyLoginPlan plan = ProxyLoginPlan(site, p);
      EXPECT_FALSE(plan.Valid) << field << " " << value;
      // One bad value empties the whole plan: a bad site user matters only to the last step, yet
      // the earlier steps are withheld as well.
      EXPECT_TRUE(plan.Steps.empty());
      // The error must not quote the offending value.
      EXPECT_EQ(plan.ErrorText.find("DELE"), std::string::npos);
      EXPECT_EQ(plan.ErrorText.find("QUIT"), std::string::npos);
    }
  }
  TProxyParameters p = Params();
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // at "pa".
  p.Password = std::string("pa\0ss", 5);
  TProxyItem custom(nullptr);
  // The template has to use the password, or its NUL would never reach a command.
  custom.UserParameters = "%username% %password%";
  EXPECT_FALSE(ProxyLoginPlan(custom, p).Valid);
  EXPECT_TRUE(IsSafeCommandArgument("a b%c"));
  EXPECT_FALSE(IsSafeCommandArgument(std::string("a\0b", 3)));
}

TEST(ProxyParameters, TakenFromTheFireWallOptions) {
  TFireWallOptions fw;
  fw.HostName = "fw.example";
  fw.Port = 2121;
  fw.UserName = "fwuser";
  fw.Password = "fwsecret";
  TProxyParameters p = ProxyParameters(fw, "ftp.example", 21, "bob", "bobsecret");
  // One template with all eight placeholders shows that every option and argument lands in its own
  // field.
  EXPECT_EQ(ReplaceProxyParameters("%fwserver%:%fwport% %fwusername% %fwpassword% %server%:%port% %username% %password%", p),
            "fw.example:2121 fwuser fwsecret ftp.example:21 bob bobsecret");
}

}  // namespace
}  // namespace ferlo
