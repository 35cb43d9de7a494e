/*
 * Checks which links reach the browser and in which spelling, and what both functions answer when
 * the opening fails. Node's URL class is the reference: one node process judges the whole list,
 * then open_external_url is compared with it link by link through a FakeShellOpen that records
 * what it was handed. The last test goes through the real Linux opener, with a scripted xdg-open
 * placed first on PATH.
 */
#include "app/shell_open_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/firewall/firewall_testing.h"
#include "core/process/process_runner.h"
#include "platform/system/fake_shell_open.h"
#include "support/env_testing.h"

namespace kav::app {
namespace {

using namespace std::chrono_literals;

// Texts where a careless check or a parser of another standard would differ from what a
// browser makes of the link.
const std::vector<std::string> links = {
    "https://example.com",
    "HTTPS://EXAMPLE.COM",
    "HtTpS://Example.COM/Path?Q=A#F",
    "https://example.com:443/x",
    "https://example.com:8443",
    "https://user:pw@Example.com/",
    "https://example.com/a/../b/./c/%2e%2E/d",
    "https://example.com\\path\\x",
    "   https://example.com/a  ",
    "https://ex\tample.com/\n",
    "https://example.com/\xC3\xA4?\xC3\xB6#\xC3\xBC",
    "https://b\xC3\xBC"
    "cher.example/",
    "https://xn--bcher-kva.example",
    "https://[::1]/",
    "https://[0:0::1]:8443/",
    "https://0x7f.1/",
    "https://example.com/\"q\" <t> `b` {c}",
    "https://example.com?q=a b&c='d'",
    "https://example.com/%zz",
    "https:example.com",
    "https:/example.com",
    "https:///example.com",
    "https://a@b@c/",
    "https://",
    "https://exa mple.com",
    "https://example.com:99999",
    "https://exa%41mple.com/",
    "https://%00/",
    "https://[::1/",
    "http://example.com",
    "ftp://example.com/",
    "wss://example.com/",
    "javascript:alert(1)",
    "mailto:a@example.com",
    "file:///etc/passwd",
    "data:text/html,<b>x</b>",
    "example.com",
    "//example.com/",
    "",
};

// What Node's URL makes of each link: whether it parses, its scheme and its serialisation.
nlohmann::json node_answers() {
  testing::TempDir dir;
  // Passing the links in a file spares them any quoting on a command line. The dump throws on
  // invalid UTF-8, so every entry of the list has to be valid UTF-8.
  testing::write_file(dir.path() / "links.json", nlohmann::json(links).dump());
  testing::write_file(dir.path() / "oracle.js", R"js(
const links = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(links.map((text) => {
  try {
    const u = new URL(text);
    return { ok: true, protocol: u.protocol, href: u.href };
  } catch {
    return { ok: false };
  }
})));
)js");
  // The script finds the links file in process.argv[2], because node itself and the script take
  // the first two places.
  auto ran = process::run(
      {"node", {(dir.path() / "oracle.js").string(), (dir.path() / "links.json").string()}}, 60s);
  // nullptr becomes a JSON null, which the caller tells from an array. A missing or failing node
  // therefore fails the test instead of passing it silently.
  if (!ran || !ran->status.success()) return nullptr;
  return nlohmann::json::parse(ran->out);
}

TEST(ShellCommands, OpenExternalFollowsNodeUrl) {
  const auto answers = node_answers();
  ASSERT_TRUE(answers.is_array()) << "node did not answer";
  // Answers and links are matched by position, so the lengths must agree before the loop indexes
  // both.
  ASSERT_EQ(answers.size(), links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(links[i]);
    const auto& node = answers[i];
    // A new opener for each link, so that urls() holds nothing from the links before.
    platform::FakeShellOpen opener;
    auto opened = open_external_url(opener, links[i]);
    // This has to be asked first: a rejected link has neither protocol nor href, and operator[] on
    // a const JSON object requires the key to exist.
    if (!node["ok"].get<bool>()) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().text(), "invalid link");
      EXPECT_TRUE(opener.urls().empty());
    } else if (node["protocol"] != "https:") {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().text(), "only https links can be opened");
      EXPECT_TRUE(opener.urls().empty());
    } else {
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      EXPECT_EQ(opener.urls(), std::vector<std::string>{node["href"].get<std::string>()});
    }
  }
}

TEST(ShellCommands, StartFailuresNameTheirCause) {
  platform::FakeShellOpen opener;
  opener.answer = fail(Error::os(ENOENT));
  auto opened = open_external_url(opener, "https://example.com/");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(),
            "cannot open the browser: No such file or directory (os error 2)");

  testing::TempDir dir;
  auto folder = dir.path() / "state" / "KavVoda" / "logs";
  // Creating the folder works here, so the error comes from the opener alone.
  auto shown = open_log_folder(opener, folder);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().text(),
            "Could not open " + folder.string() + ": No such file or directory (os error 2)");
}

TEST(ShellCommands, OpenLogFolderCreatesTheFolderAndIgnoresACreationFailure) {
  testing::TempDir dir;
  platform::FakeShellOpen opener;
  auto folder = dir.path() / "state" / "KavVoda" / "logs";
  ASSERT_TRUE(open_log_folder(opener, folder).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // A file where a parent folder should be: the folder cannot be made, the opening goes on.
  testing::write_file(dir.path() / "blocked", "");
  auto unmakeable = dir.path() / "blocked" / "logs";
  ASSERT_TRUE(open_log_folder(opener, unmakeable).has_value());
  // Both paths arrive in call order, the second one although no such folder exists.
  EXPECT_EQ(opener.folders(), (std::vector<std::filesystem::path>{folder, unmakeable}));
}

// The Linux layer: xdg-open gets the one argument and is not waited for.
TEST(ShellCommands, XdgOpenGetsOneArgumentAndIsNotWaitedFor) {
  testing::TempDir dir;
  auto gate = dir.path() / "gate";
  auto record = dir.path() / "args";
  // The script cannot write its record before the gate file exists, so a record still absent after
  // the call shows that the call did not wait. printf repeats its format for each argument, so a
  // link split at its space would give two bracketed lines.
  testing::write_file(dir.path() / "xdg-open",
                      "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                          "' ]; do sleep 0.01; done\nprintf '[%s]\\n' \"$@\" > '" +
                          record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                          record.string() + "'\n");
  ::chmod((dir.path() / "xdg-open").c_str(), 0755);
  env::ScopedEnv env;
  // The test folder comes first, so its xdg-open wins over an installed one. The other two folders
  // supply sleep and mv.
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");

  const auto& opener = platform::system_shell_open();
  ASSERT_TRUE(open_external_url(opener, "HTTPS://Example.COM?a=b c&d").has_value());
  EXPECT_FALSE(std::filesystem::exists(record)) << "the start waited for the program";
  testing::write_file(gate, "");
  for (int i = 0; i < 1000 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The host is lower-cased, the missing path becomes "/", the space becomes %20, and the &
  // arrives unchanged because no shell interprets it.
  EXPECT_EQ(testing::read_file(record), "[https://example.com/?a=b%20c&d]\n");

  // This folder was never created, so the search for xdg-open finds nothing.
  env.set("PATH", (dir.path() / "empty").string());
  auto missing = open_log_folder(opener, dir.path() / "logs");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Could not open " + (dir.path() / "logs").string() +
                                        ": the desktop's opener, xdg-open, is not installed");
}

}  // namespace
}  // namespace kav::app
