#include "app/firewall/firewall_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "app/firewall/firewall_testing.h"

namespace kav::app {
namespace {

using process::ExitStatus;

const std::string own = "C:\\Program Files\\Kav Connect\\kav-connect.exe";

std::string rule(const std::string& program, const std::string& action, const std::string& enabled,
                 const std::string& eol = "\n") {
  return "Rule Name:   Some rule" + eol + "----------" + eol + "Enabled:     " + enabled + eol +
         "Direction:   In" + eol + "Program:     " + program + eol + "Action:      " + action +
         eol + eol;
}

TEST(FirewallRules, ListingGivesTheState) {
  const std::string upper = "C:\\PROGRAM FILES\\KAV CONNECT\\KAV-CONNECT.EXE";
  struct Case {
    const char* name;
    std::string listing;
    std::string own_path;
    FirewallState state;
  };
  const std::vector<Case> cases = {
      {"other ASCII case, Block, Yes", rule(upper, "Block", "Yes"), own, FirewallState::blocked},
      {"values compared without ASCII case", rule(own, "BLOCK", "yEs"), own,
       FirewallState::blocked},
      {"disabled", rule(own, "Block", "No"), own, FirewallState::ok},
      {"allow", rule(own, "Allow", "Yes"), own, FirewallState::ok},
      {"another program", rule("C:\\Other\\app.exe", "Block", "Yes"), own, FirewallState::ok},
      {"only the last rule blocks; no header follows it",
       rule("C:\\x.exe", "Allow", "Yes") + rule(own, "Block", "Yes"), own, FirewallState::blocked},
      {"keys of one rule never combine with the next",
       "Rule Name: a\nEnabled: Yes\nProgram: " + own + "\nRule Name: b\nAction: Block\n", own,
       FirewallState::ok},
      {"a missing Enabled never matches", "Rule Name: a\nProgram: " + own + "\nAction: Block\n",
       own, FirewallState::ok},
      {"the last value of a key wins",
       "Rule Name: a\nEnabled: Yes\nAction: Block\nProgram: C:\\x.exe\nProgram: " + own + "\n", own,
       FirewallState::blocked},
      {"the last value of a key wins, the other way",
       "Rule Name: a\nEnabled: Yes\nAction: Block\nProgram: " + own + "\nProgram: C:\\x.exe\n", own,
       FirewallState::ok},
      {"carriage returns before line feeds", rule(upper, "Block", "Yes", "\r\n"), own,
       FirewallState::blocked},
      {"a last line without a line feed counts",
       "Rule Name: a\nEnabled: Yes\nProgram: " + own + "\nAction: Block", own,
       FirewallState::blocked},
      {"keys are exact: lower-case program is ignored",
       "Rule Name: a\nEnabled: Yes\nAction: Block\nprogram: " + own + "\n", own, FirewallState::ok},
      {"keys are exact: no header in other case", "Rule name: a\nEnabled: Yes\n", own,
       FirewallState::unknown},
      {"Unicode white space is trimmed around key and value",
       "\xE2\x80\x83Rule Name\xC2\xA0: a\nEnabled:\xE3\x80\x80Yes\xC2\xA0\nAction:\tBlock  \n"
       "Program:\xE2\x80\x82" +
           own + "\xE2\x80\x82\n",
       own, FirewallState::blocked},
      {"no rule header at all", "No rules match the specified criteria.\n", own,
       FirewallState::unknown},
      {"empty listing", "", own, FirewallState::unknown},
      // The own path is lower-cased by the full mapping, the rule by ASCII only.
      {"a non-ASCII letter in another case does not match",
       rule("C:\\Users\\J\xC3\x96RG\\kav.exe", "Block", "Yes"), "C:\\Users\\J\xC3\xB6rg\\kav.exe",
       FirewallState::ok},
      {"the same non-ASCII letter in lower case matches",
       rule("C:\\USERS\\J\xC3\xB6RG\\KAV.EXE", "Block", "Yes"), "C:\\Users\\J\xC3\x96rg\\kav.exe",
       FirewallState::blocked},
      // Capital I with dot above lower-cases to two code points: the byte lengths differ.
      {"byte lengths must agree", rule("C:\\\xC4\xB0\\kav.exe", "Block", "Yes"),
       "C:\\\xC4\xB0\\kav.exe", FirewallState::ok},
      {"a program in another encoding turns into U+FFFD",
       rule("C:\\Users\\J\xF6rg\\kav.exe", "Block", "Yes"), "C:\\Users\\J\xC3\xB6rg\\kav.exe",
       FirewallState::ok},
      {"the recorded netsh listing", testing::testdata("netsh_show_rule_in.txt"), own,
       FirewallState::blocked},
      {"the recorded listing for a program it does not name",
       testing::testdata("netsh_show_rule_in.txt"), "C:\\Tools\\kav-connect.exe",
       FirewallState::ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_firewall_rules(c.listing, firewall_comparison_text(c.own_path)), c.state)
        << c.name;
  }
}

TEST(FirewallRules, OnlyTheFirstColonSplits) {
  // The drive colon stays in the value; a key holding a colon cannot exist.
  const std::string listing = "Rule Name: a:b\nEnabled: Yes\nAction: Block\nProgram: D:\\k:v.exe\n";
  EXPECT_EQ(parse_firewall_rules(listing, "d:\\k:v.exe"), FirewallState::blocked);
}

TEST(FirewallRules, StateNames) {
  EXPECT_EQ(firewall_state_log_name(FirewallState::blocked), "Blocked");
  EXPECT_EQ(firewall_state_log_name(FirewallState::ok), "Ok");
  EXPECT_EQ(firewall_state_log_name(FirewallState::unknown), "Unknown");
  EXPECT_EQ(firewall_state_answer(FirewallState::blocked), "blocked");
  EXPECT_EQ(firewall_state_answer(FirewallState::ok), "ok");
  EXPECT_EQ(firewall_state_answer(FirewallState::unknown), "unknown");
}

TEST(FirewallRules, ExitStatusTexts) {
  struct Case {
    ExitStatus status;
    const char* text;
  };
  const Case cases[] = {
      {{ExitStatus::Kind::exited, 1}, "exit code: 1"},
      {{ExitStatus::Kind::exited, 255}, "exit code: 255"},
      {{ExitStatus::Kind::exited, 0x7FFFFFFF}, "exit code: 2147483647"},
      {{ExitStatus::Kind::exited, 0x80000000}, "exit code: 0x80000000"},
      {{ExitStatus::Kind::exited, 0xC0000005}, "exit code: 0xc0000005"},
      {{ExitStatus::Kind::exited, 0xFFFFFFFF}, "exit code: 0xffffffff"},
      {{ExitStatus::Kind::signalled, 9}, "signal: 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

TEST(FirewallRules, FixParametersQuoteEveryPathAndSkipAutoRun) {
  const std::string netsh = "C:\\Windows\\system32\\netsh.exe";
  auto parameters = firewall_fix_parameters(netsh, own);
  ASSERT_TRUE(parameters.has_value());
  EXPECT_EQ(*parameters,
            "/d /v:off /s /c \"\"C:\\Windows\\system32\\netsh.exe\" advfirewall firewall delete "
            "rule name=all program=\"C:\\Program Files\\Kav Connect\\kav-connect.exe\" & "
            "\"C:\\Windows\\system32\\netsh.exe\" advfirewall firewall add rule "
            "name=\"Kav Connect\" dir=in action=allow program=\"C:\\Program Files\\Kav "
            "Connect\\kav-connect.exe\" enable=yes profile=any\"");

  // Inside double quotes these are literal to the interpreter (and "!" with /v:off); the
  // path keeps its case and its bytes.
  const std::string odd = "C:\\A&B ^(x) <y> |z| !w! \xC3\x84\\Kav.exe";
  auto kept = firewall_fix_parameters(netsh, odd);
  ASSERT_TRUE(kept.has_value());
  EXPECT_NE(kept->find("delete rule name=all program=\"" + odd + "\" & "), std::string::npos);
  EXPECT_NE(kept->find("action=allow program=\"" + odd + "\" enable=yes"), std::string::npos);
}

TEST(FirewallRules, FixParametersRefuseWhatTheInterpreterWouldAct) {
  const std::string netsh = "C:\\Windows\\system32\\netsh.exe";
  const char* refused[] = {
      "C:\\%USERPROFILE%\\kav.exe", "C:\\100%\\kav.exe", "C:\\a\"b\\kav.exe",
      "C:\\a\nb\\kav.exe",          "C:\\a\rb\\kav.exe",
  };
  for (const char* path : refused) {
    auto parameters = firewall_fix_parameters(netsh, path);
    ASSERT_FALSE(parameters.has_value()) << path;
    EXPECT_EQ(parameters.error().text(),
              "The app's path cannot be passed safely to the firewall tool");
  }
  EXPECT_FALSE(firewall_fix_parameters("C:\\%windir%\\netsh.exe", own).has_value());
}

}  // namespace
}  // namespace kav::app
