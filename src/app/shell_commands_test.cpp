/*
 * Calls the shell's commands by name and JSON argument text and compares the whole answer. SetUp
 * builds an app on a ScriptedShell and runs its loop on a second thread, so the test thread can
 * block on an answer. TearDown asks the app to exit and joins that thread. What was opened is seen
 * through the file that the scripted xdg-open writes.
 */
#include "app/shell_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/firewall/firewall_testing.h"
#include "platform/webview/fake_shell.h"
#include "support/env_testing.h"

namespace kav::app {
namespace {

using namespace std::chrono_literals;
using platform::Answer;

// The shell's rows through the real dispatcher on the scripted shell. PATH holds only a
// stand-in xdg-open that records its argument, and no netsh.
class ShellCommandsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opener = dir.path() / "xdg-open";
    // The script writes a .tmp file and renames it, so the record appears with its full content
    // and a polling test never reads half of it.
    testing::write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record().string() +
                                    ".tmp'\nmv '" + record().string() + ".tmp' '" +
                                    record().string() + "'\n");
    ::chmod(opener.c_str(), 0755);
    // The script needs mv, so /bin stays on the path behind the test folder.
    env.set("PATH", dir.path().string() + ":/bin");

    auto table = std::make_shared<CommandTable>();
    add_shell_command_rows(*table);
    platform::AppContext context;
    context.config.windows.push_back(platform::WindowConfig{});
    platform::Builder builder;
    builder.invoke_handler(make_ui_command_handler(table));
    auto backend = std::make_unique<platform::ScriptedShell>();
    // The backend is moved into build below, so the pointer for scripting it has to be taken
    // first.
    shell = backend.get();
    auto built = std::move(builder).build(std::move(context), std::move(backend));
    ASSERT_TRUE(built.has_value());
    app = std::move(*built);
    ui = std::thread([this] { app->run(nullptr); });
    shell->wait_ready();
  }
  void TearDown() override {
    app->handle().exit(0);
    // The thread works on app, so it has to end before the fixture's members are destroyed.
    ui.join();
  }

  std::filesystem::path record() const { return dir.path() / "opened"; }
  Answer call(const std::string& command, const std::string& args) {
    return shell->call("main", command, args).get().answer;
  }

  testing::TempDir dir;
  env::ScopedEnv env;
  platform::ScriptedShell* shell = nullptr;
  std::unique_ptr<platform::App> app;
  std::thread ui;
};

TEST_F(ShellCommandsTable, OpenExternalAnswers) {
  EXPECT_EQ(call("open_external", "{}"),
            Answer::error("invalid args `url` for command `open_external`: command open_external "
                          "missing required key url"));
  EXPECT_EQ(call("open_external", R"({"url":"http://example.com"})"),
            Answer::error("only https links can be opened"));
  EXPECT_EQ(call("open_external", R"({"url":"example.com"})"), Answer::error("invalid link"));
  EXPECT_EQ(call("open_external", R"({"url":"HTTPS://EXAMPLE.COM"})"), Answer::null());
  // The command answers once the program has been started, so the record may appear later. The
  // wait lasts at least 10 seconds before the test gives up.
  for (int i = 0; i < 1000 && !std::filesystem::exists(record()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testing::read_file(record()), "https://example.com/");
}

TEST_F(ShellCommandsTable, DevHooksAndTheFirewallOnThisPlatform) {
  EXPECT_EQ(call("dev_e2e_config", "{}"), Answer::null());
  EXPECT_EQ(call("dev_log", R"({"message":"m"})"), Answer::null());
  EXPECT_EQ(call("fix_firewall", "{}"),
            Answer::error("The firewall fix is not available on this platform"));
  // The answer is JSON text, so the word keeps its own quotes.
  EXPECT_EQ(call("firewall_status", "{}"), Answer::json("\"unknown\""));
}

}  // namespace
}  // namespace kav::app
