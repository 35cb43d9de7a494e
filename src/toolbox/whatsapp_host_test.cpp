#include "toolbox/whatsapp_host.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text/base64.h"
#include "platform/system/fake_secret_sealing.h"
#include "support/command_shell_testing.h"
#include "support/dev_backend_testing.h"
#include "support/temp_dir_testing.h"
#include "toolbox/toolbox_commands.h"

namespace kav::toolbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines that the named log targets write while the capture lives.
class Logs {
 public:
  Logs() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000)) {
    sink_->set_pattern("%n %l %v");
    for (const char* target : {"kav_voda_agent::whatsapp", "whatsapp"}) {
      auto logger = log::get(target);
      logger->sinks().push_back(sink_);
      logger->set_level(spdlog::level::trace);
    }
  }
  ~Logs() {
    for (const char* target : {"kav_voda_agent::whatsapp", "whatsapp"}) {
      std::erase(log::get(target)->sinks(), sink_);
    }
  }
  bool has(const std::string& line) const {
    for (auto text : sink_->last_formatted()) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text == line) return true;
    }
    return false;
  }
  bool contains(const std::string& text) const {
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool wait_for(const std::string& line) const {
    for (int i = 0; i < 500; ++i) {
      if (has(line)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The "wa-msg" texts, in order.
class Messages {
 public:
  // Called from the reader and watcher threads, while the test's thread waits in next().
  void push(const std::string& text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
    changed_.notify_all();
  }
  // The next text (waits for it); "<none>" after 10 s.
  std::string next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return !texts_.empty(); })) return "<none>";
    std::string text = texts_.front();
    texts_.pop_front();
    return text;
  }
  // Skips texts until one equals `text`.
  bool wait_for(const std::string& text) {
    for (;;) {
      std::string got = next();
      if (got == text) return true;
      if (got == "<none>") return false;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> texts_;
};

std::uint32_t threads_of(app::WaHost& host) {
  std::lock_guard lock(host.mutex);
  return host.threads;
}

// Each test gets its own folder tree, message queue and host record. A record that was shut down
// starts nothing more, so tests that go on afterwards make a second one.
class WaHostTest : public ::testing::Test {
 protected:
  WaHostTest() {
    resources = root.path() / "res";
    fs::create_directories(resources / "wa-host");
    fs::copy_file(kav::testing::source_dir() / "tests/standins/wa-host/host.mjs",
                  resources / "wa-host" / "host.mjs");
    auto node = process::find_program("node");
    // start_wa_host looks for the runtime beside the script, so the installed Node.js is linked
    // into that folder.
    fs::create_symlink(node.value(), resources / "wa-host" / "node");
    // Reads the member at each call; tests replace these functions to make a start fail.
    services.resource_dir = [this]() -> Result<fs::path> { return resources; };
    services.app_data_dir = [this]() -> Result<fs::path> { return root.path() / "appdata"; };
    services.version = "1.0.7";
    services.emit = [this](const std::string& text) { messages.push(text); };
    services.sealing = sealing;
    services.runtime_name = "node";
    host->settings = quick;
  }
  // Ends the child while the message queue and the temporary folder still exist, since members are
  // destroyed after this body.
  ~WaHostTest() override { app::shutdown_wa_host(*host); }

  fs::path data_dir() const { return root.path() / "appdata" / "whatsapp"; }
  // Takes the next text and expects it to be the "ready" event, so a leftover message before it
  // fails the test.
  nlohmann::json ready() {
    auto text = messages.next();
    auto json = nlohmann::json::parse(text, nullptr, false);
    EXPECT_EQ(json.value("event", ""), "ready") << text;
    return json;
  }
  // Goes through wa_send, so it also starts a host when none is running.
  Status send(const nlohmann::json& line) { return wa_send(host, services, line.dump()); }
  // Base64 lets bytes that JSON text cannot hold, such as 0xFF, reach the script, which writes
  // them to its standard output.
  void raw(std::string_view bytes) {
    ASSERT_TRUE(send({{"method", "raw"}, {"b64", base64::encode(bytes)}}).has_value());
  }

  // A 10 ms unit makes the pauses 20, 40 and 80 ms, and a long_run of 2 s leaves room for quick
  // exits to count as a series. The write limit is what appears as "0.5s" in the time-out text.
  static inline const app::WaHostSettings quick{
      .watch_period = 20ms,
      .shutdown_grace = 500ms,
      .shutdown_poll = 10ms,
      .long_run = 2s,
      .backoff_unit = 10ms,
      .write_timeout = 500ms,
  };

  kav::testing::TempDir root;
  fs::path resources;
  std::shared_ptr<platform::FakeSecretSealing> sealing =
      std::make_shared<platform::FakeSecretSealing>();
  Messages messages;
  WaHostServices services;
  std::shared_ptr<app::WaHost> host = std::make_shared<app::WaHost>();
};

TEST_F(WaHostTest, StartsOnceAndHandsTheHostItsInitLineFirst) {
  Logs logs;
  EXPECT_EQ(wa_start(host, services), true);
  EXPECT_EQ(wa_start(host, services), false);
  auto first = ready();
  EXPECT_EQ(first["keyBytes"], 32);
  EXPECT_EQ(first["version"], "1.0.7");
  EXPECT_EQ(fs::path(first["cwd"].get<std::string>()), resources / "wa-host");
  ASSERT_TRUE(send({{"method", "echo"}, {"text", "hi"}}).has_value());
  EXPECT_EQ(messages.next(), "hi");

  std::string log = kav::testing::read_file(data_dir() / "received.log");
  const std::string init = log.substr(0, log.find('\n'));
  EXPECT_EQ(init, R"({"dataDir":")" + data_dir().string() + R"(","key":")" +
                      first["key"].get<std::string>() +
                      R"(","packaged":true,"type":"init","version":"1.0.7"})");

  // The key is kept owner-only, and the next host gets the same one.
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "key.dpapi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  app::shutdown_wa_host(*host);
  auto next = std::make_shared<app::WaHost>();
  next->settings = quick;
  ASSERT_TRUE(wa_send(next, services, R"({"method":"echo","text":"again"})").has_value());
  std::string second_key;
  for (std::string text = messages.next(); text != "<none>"; text = messages.next()) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_object() && json.value("event", "") == "ready") {
      second_key = json["key"];
      break;
    }
  }
  EXPECT_EQ(second_key, first["key"]);
  app::shutdown_wa_host(*next);
  EXPECT_FALSE(logs.contains(first["key"].get<std::string>())) << "the key is never logged";
}

TEST_F(WaHostTest, TheCommandsAnswerThroughTheDispatcher) {
  ToolboxServices toolbox = default_toolbox_services();
  toolbox.wa_host = [this](const platform::AppHandle&) { return services; };
  auto table = std::make_shared<app::CommandTable>();
  add_toolbox_command_rows(*table, toolbox);
  app::testing::CommandShell shell;
  shell.start(table, [this](platform::Builder& builder) { builder.manage(host); });
  EXPECT_EQ(shell.call("wa_send", R"({"line":"{\"method\":\"kav.x\"}"})"),
            platform::Answer::error("invalid message"));
  EXPECT_EQ(shell.call("wa_start", "{}"), platform::Answer::json("true"));
  EXPECT_EQ(shell.call("wa_start", "{}"), platform::Answer::json("false"));
  ready();
  EXPECT_EQ(shell.call("wa_send", R"({"line":"{\"method\":\"echo\",\"text\":\"via ui\"}"})"),
            platform::Answer::null());
  EXPECT_EQ(messages.next(), "via ui");
}

TEST(WaLineFilter, RefusesWhatTheHostWouldTakeAsAReservedMethod) {
  // An object holding `levels` nested arrays (so levels + 1 levels in all), then `method`.
  auto nested = [](std::size_t levels, std::string_view method) {
    return R"({"a":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"method":")" +
           std::string(method) + R"("})";
  };
  const struct {
    std::string line;
    bool refused;
  } cases[] = {
      {std::string(4'000'000, 'x'), false},
      {std::string(4'000'001, 'x'), true},
      {"a\nb", true},
      {"{}\r{\"method\":\"kav.x\"}", true},
      {R"({"method":"kav.x"})", true},
      {R"( { "id" : 1 , "method" : "kav.open" } )", true},
      {R"({"method":"x","method":"kav.y"})", true},
      {R"({"method":"kav.y","method":"x"})", true},
      {R"({"method":"\u006bav.x"})", true},
      {R"({"method":"kav.\ud800"})", true},
      {R"({"a":[1,{"b":"}"}],"method":"kav.z"})", true},
      {R"({"method":"kav.x")", true},
      {R"({"method":"KAV.x"})", false},
      {R"({"method":"kav"})", false},
      {R"({"method":1})", false},
      {R"({"a":{"method":"kav.x"}})", false},
      {R"(["kav.x"])", false},
      {"not json at all", false},
      {"", false},
      // What the filter cannot follow to its end is refused; plainly broken JSON is not.
      {nested(600, "kav.secret"), true},
      {nested(600, "echo"), true},
      {nested(512, "echo"), true},
      {nested(511, "echo"), false},
      {nested(511, "kav.secret"), true},
      {R"({"method":"kav.x","a":)" + std::string(600, '['), true},
      {"[" + nested(600, "kav.secret") + "]", false},
      {std::string(600, '[') + std::string(600, ']'), false},
      {R"({"a":[[[,"method":"kav.x"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_refused_wa_line(c.line), c.refused) << c.line.substr(0, 60);
  }
}

TEST_F(WaHostTest, ARefusedLineStartsNothing) {
  auto sent = wa_send(host, services, R"({"method":"kav.x"})");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "invalid message");
  // The script would have written this file on receiving its init line; its absence shows that no
  // host ran.
  EXPECT_FALSE(fs::exists(data_dir() / "received.log"));
  // Unlike wa_send, this call does not start a host, so it fails even for an acceptable line.
  EXPECT_EQ(send_wa_line(*host, "{}").error().text(), "WhatsApp is not running");
}

TEST_F(WaHostTest, TaggedLinesReachTheUiAndTheRestIsLogged) {
  Logs logs;
  ASSERT_TRUE(wa_start(host, services).has_value());
  ready();
  raw("\x1eWAP \n");
  // The bare tag gives an empty message, not a dropped line.
  EXPECT_EQ(messages.next(), "");
  // Only the CR directly before the LF is removed; the one inside the text stays.
  raw("WAP untagged\n\x1eWAP a\rb\r\n");
  EXPECT_EQ(messages.next(), "a\rb");
  EXPECT_TRUE(logs.wait_for("whatsapp info WAP untagged"));
  // A bad byte costs its own line only.
  raw("\x1eWAP \xff\n\x1eWAP after\n");
  EXPECT_EQ(messages.next(), "after");
  // No waiting needed: the same reader thread logged this before it emitted "after".
  EXPECT_TRUE(logs.has(
      "kav_voda_agent::whatsapp warning WhatsApp host sent a message that is not UTF-8; dropped"));
  // Lines longer than the read buffer arrive whole.
  const std::string long_text(20000, 'y');
  ASSERT_TRUE(send({{"method", "echo"}, {"text", long_text}}).has_value());
  EXPECT_EQ(messages.next(), long_text);
  ASSERT_TRUE(send({{"method", "stderr"}, {"text", "trouble"}}).has_value());
  // Standard error has its own reader thread, with no fixed order against the messages, so this
  // one waits.
  EXPECT_TRUE(logs.wait_for("whatsapp warning trouble"));
  EXPECT_TRUE(logs.wait_for("kav_voda_agent::whatsapp info WhatsApp host started pid=" +
                            std::to_string(host->child ? host->child->id() : 0)));
}

TEST_F(WaHostTest, AnExitedHostRestartsWithAGrowingPause) {
  Logs logs;
  ASSERT_TRUE(wa_start(host, services).has_value());
  ready();
  // The restart count goes 1, 2, 3, so the pauses are 2, 4 and 8 units of 10 ms.
  for (const char* delay : {"0.02s", "0.04s", "0.08s"}) {
    ASSERT_TRUE(send({{"method", "exit"}, {"code", 3}}).has_value());
    EXPECT_EQ(messages.next(), R"({"event":"exit"})");
    ready();
    // The warning is logged before the pause and the restart, so it is there once the new host has
    // said "ready".
    EXPECT_TRUE(logs.has(std::string("kav_voda_agent::whatsapp warning WhatsApp host exited; "
                                     "restarting status=3 delay=") +
                         delay))
        << delay;
  }
  // A host that ran longer than the long-run time starts over at the shortest pause.
  host->settings.long_run = 200ms;
  // The watcher reads long_run when the host exits, so the lowered value applies to the host
  // already running. After 300 ms it is past the 200 ms mark, the count goes back to 0 and then to
  // 1, and the pause is 0.02s again instead of 0.16s.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(send({{"method", "exit"}, {"code", 4}}).has_value());
  EXPECT_EQ(messages.next(), R"({"event":"exit"})");
  ready();
  EXPECT_TRUE(logs.has(
      "kav_voda_agent::whatsapp warning WhatsApp host exited; restarting status=4 delay=0.02s"));
}

TEST_F(WaHostTest, AFailedRestartLeavesTheHostStoppedUntilTheNextSend) {
  Logs logs;
  ASSERT_TRUE(wa_start(host, services).has_value());
  ready();
  // With its link renamed the runtime check fails, so the watcher's restart ends in an error
  // before any process is made.
  fs::rename(resources / "wa-host" / "node", resources / "wa-host" / "node.away");
  ASSERT_TRUE(send({{"method", "exit"}}).has_value());
  EXPECT_TRUE(
      logs.wait_for("kav_voda_agent::whatsapp warning WhatsApp host restart failed: The "
                    "WhatsApp runtime is missing from this installation."));
  // The watcher ended after its one failed attempt, and the record holds no pipe.
  EXPECT_EQ(send_wa_line(*host, "{}").error().text(), "WhatsApp is not running");
  fs::rename(resources / "wa-host" / "node.away", resources / "wa-host" / "node");
  ASSERT_TRUE(send({{"method", "echo"}, {"text", "back"}}).has_value());
  // The "exit" and "ready" texts still in the queue are skipped on the way.
  EXPECT_TRUE(messages.wait_for("back"));
}

TEST_F(WaHostTest, AHostThatStopsReadingNeitherBlocksTheCallerNorTheExit) {
  ASSERT_TRUE(wa_start(host, services).has_value());
  ready();
  ASSERT_TRUE(send({{"method", "stop-reading"}}).has_value());
  // The script's answer shows that it has taken the command before the large lines are sent.
  EXPECT_EQ(messages.next(), "deaf");
  // A little over 1 MiB: below the filter's limit, but more than the buffers on the way can take
  // for long when nobody reads. The loop stops at the first failed send.
  const std::string big =
      nlohmann::json({{"method", "echo"}, {"text", std::string(1 << 20, 'z')}}).dump();
  Status sent;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8 && sent; ++i) sent = wa_send(host, services, big);
  ASSERT_FALSE(sent.has_value());
  // Also fixes the wording that send_wa_line relies on to tell a stuck host from other write
  // errors.
  EXPECT_EQ(sent.error().text(), "timed out after 0.5s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The stuck host was ended; its watcher brings up a new one.
  EXPECT_TRUE(messages.wait_for(R"({"event":"exit"})"));
  ready();
}

TEST_F(WaHostTest, ShutdownEndsHostsThatObeyAndThoseThatDoNot) {
  ASSERT_TRUE(wa_start(host, services).has_value());
  ready();
  ASSERT_TRUE(send({{"method", "ignore-shutdown"}}).has_value());
  EXPECT_EQ(messages.next(), "ignoring");
  const auto pid = static_cast<pid_t>(host->child->id());
  const auto start = std::chrono::steady_clock::now();
  app::shutdown_wa_host(*host);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, quick.shutdown_grace);
  EXPECT_LT(took, 3s);
  EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
  EXPECT_FALSE(host->child.has_value());
  // Its readers and watcher have ended: none emits or logs after the shutdown.
  EXPECT_EQ(threads_of(*host), 0u);
  std::string log = kav::testing::read_file(data_dir() / "received.log");
  EXPECT_TRUE(log.ends_with("{\"method\":\"shutdown\"}\n"));
  // Nothing starts any more; wa_start still answers that none was running.
  EXPECT_EQ(wa_start(host, services), true);
  EXPECT_FALSE(host->child.has_value());

  auto obeying = std::make_shared<app::WaHost>();
  obeying->settings = quick;
  obeying->settings.shutdown_grace = 5s;
  ASSERT_TRUE(wa_start(obeying, services).has_value());
  ready();
  const auto quick_start = std::chrono::steady_clock::now();
  app::shutdown_wa_host(*obeying);
  EXPECT_LT(std::chrono::steady_clock::now() - quick_start, 3s);
  EXPECT_FALSE(obeying->child.has_value());
  EXPECT_EQ(threads_of(*obeying), 0u);
}

// Whether the process is gone: ended (a zombie waiting for its new parent counts) or reaped.
// Waits a while, since a killed process takes a moment to end.
bool ends(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto after_name = line.rfind(')');
    if (after_name != std::string::npos && line.compare(after_name, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(WaHostTest, WhatTheHostStartedEndsWithIt) {
  ASSERT_TRUE(wa_start(host, services).has_value());
  ready();
  auto helper = [this] {
    EXPECT_TRUE(send({{"method", "spawn"}}).has_value());
    auto json = nlohmann::json::parse(messages.next(), nullptr, false);
    return static_cast<pid_t>(json.value("pid", 0));
  };
  // A host that exits leaves no helper behind when it is restarted...
  const pid_t first = helper();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(send({{"method", "exit"}, {"code", 1}}).has_value());
  EXPECT_EQ(messages.next(), R"({"event":"exit"})");
  EXPECT_TRUE(ends(first));
  ready();
  // ...and neither does one that is shut down.
  const pid_t second = helper();
  ASSERT_GT(second, 0);
  EXPECT_EQ(::kill(second, 0), 0) << "the helper runs while the host does";
  app::shutdown_wa_host(*host);
  EXPECT_TRUE(ends(second));
}

std::size_t entries(const char* folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

// A helper that leaves the host's process group and keeps the host's output open is ended
// once the host has gone, and the host's readers end without waiting for it: restarts
// leave no thread and no descriptor behind.
TEST_F(WaHostTest, RestartsLeakNothingWhenAHelperLeftTheGroupWithTheOutput) {
  ASSERT_TRUE(wa_start(host, services).has_value());
  ready();
  auto settled = [](std::size_t threads, std::size_t fds) {
    for (int i = 0; i < 500; ++i) {
      // At most as many: a thread that other tests left may end meanwhile.
      if (entries("/proc/self/task") <= threads && entries("/proc/self/fd") <= fds) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // One host running, its readers and watcher started.
  std::this_thread::sleep_for(100ms);
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t fds = entries("/proc/self/fd");
  std::vector<pid_t> helpers;
  for (int restart = 0; restart < 4; ++restart) {
    ASSERT_TRUE(send({{"method", "spawn-detached"}}).has_value());
    auto json = nlohmann::json::parse(messages.next(), nullptr, false);
    helpers.push_back(static_cast<pid_t>(json.value("pid", 0)));
    ASSERT_GT(helpers.back(), 0);
    ASSERT_TRUE(send({{"method", "exit"}, {"code", 1}}).has_value());
    EXPECT_EQ(messages.next(), R"({"event":"exit"})");
    ready();
  }
  EXPECT_TRUE(settled(threads, fds))
      << "threads " << entries("/proc/self/task") << " (were " << threads << "), descriptors "
      << entries("/proc/self/fd") << " (were " << fds << ")";
  for (pid_t helper : helpers) EXPECT_TRUE(ends(helper)) << helper;
}

// Breaks one requirement after another, in an order that shows the error texts of the separate
// steps of start_wa_host.
TEST_F(WaHostTest, StartErrorsNameWhatIsMissing) {
  services.resource_dir = []() -> Result<fs::path> { return fail("not installed"); };
  EXPECT_EQ(wa_start(host, services).error().text(), "no resource directory: not installed");
  EXPECT_TRUE(fs::is_directory(data_dir())) << "the data folder is made first";
  services.resource_dir = [this]() -> Result<fs::path> { return root.path() / "empty"; };
  EXPECT_EQ(wa_start(host, services).error().text(),
            "The WhatsApp component is missing from this installation.");
  services.resource_dir = [this]() -> Result<fs::path> { return resources; };
  services.runtime_name = "node.exe";
  EXPECT_EQ(wa_start(host, services).error().text(),
            "The WhatsApp runtime is missing from this installation.");
  services.app_data_dir = []() -> Result<fs::path> { return fail("no profile"); };
  EXPECT_EQ(wa_start(host, services).error().text(), "no app data directory: no profile");
  // A plain file in place of the application folder makes creating the subfolder fail with "Not a
  // directory", number 20 on Linux.
  kav::testing::write_file(root.path() / "file", "");
  services.app_data_dir = [this]() -> Result<fs::path> { return root.path() / "file"; };
  EXPECT_EQ(wa_start(host, services).error().text(),
            "cannot create " + (root.path() / "file" / "whatsapp").string() +
                ": Not a directory (os error 20)");
  services.app_data_dir = [this]() -> Result<fs::path> { return root.path() / "appdata"; };
  services.runtime_name = "node";
  // With everything else in order again, the start gets as far as the key; the sealing error comes
  // through without a prefix.
  sealing->seal_error = "DPAPI: Access is denied. (os error 5)";
  EXPECT_EQ(wa_start(host, services).error().text(), "DPAPI: Access is denied. (os error 5)");
  EXPECT_FALSE(host->child.has_value());
}

TEST_F(WaHostTest, AutostartNeedsTheVault) {
  Logs logs;
  autostart_wa_host(host, services);
  // Without a vault nothing starts, though the call has already made the data folder.
  EXPECT_FALSE(host->child.has_value());
  kav::testing::write_file(data_dir() / "vault.bin", "v");
  autostart_wa_host(host, services);
  ready();
  app::shutdown_wa_host(*host);
  // A new record is needed: the stopped one would return success without ever looking for the
  // runtime.
  auto broken = std::make_shared<app::WaHost>();
  services.runtime_name = "node.exe";
  autostart_wa_host(broken, services);
  EXPECT_TRUE(
      logs.has("kav_voda_agent::whatsapp warning WhatsApp autostart failed: The WhatsApp "
               "runtime is missing from this installation."));
}

// Works in one folder throughout, so each step finds the key file and the backup that the step
// before left.
TEST(WaStorageKey, KeepsAGoodKeyAndReplacesABadOneWithItsBackupKept) {
  kav::testing::TempDir dir;
  Logs logs;
  platform::FakeSecretSealing ann("ann");
  const fs::path key_file = dir.path() / "key.dpapi";
  auto made = load_storage_key(dir.path(), ann);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->size(), 32u);
  // A first start without a key file is normal and gives no warning.
  EXPECT_FALSE(logs.has(
      "kav_voda_agent::whatsapp warning WhatsApp storage key could not be unsealed; creating a "
      "new one"));
  // The second load unseals the stored file instead of making another key.
  EXPECT_EQ(load_storage_key(dir.path(), ann), made);

  const std::string warning =
      "kav_voda_agent::whatsapp warning WhatsApp storage key could not be unsealed; creating a "
      "new one";
  // Sealed for someone else, 31 bytes, or unreadable: a new key, the old file kept aside.
  platform::FakeSecretSealing bob("bob");
  // Bob cannot unseal what was sealed for Ann, so he gets a new key and Ann's sealed bytes move to
  // the backup.
  auto for_bob = load_storage_key(dir.path(), bob);
  ASSERT_TRUE(for_bob.has_value());
  EXPECT_NE(for_bob, made);
  EXPECT_TRUE(logs.has(warning));
  EXPECT_EQ(kav::testing::read_file(dir.path() / "key.dpapi.bak"),
            "sealed-for:ann:" + std::string(made->begin(), made->end()));

  // Sealed correctly for Ann but one byte short: unsealing works, and the length check is what
  // refuses it.
  kav::testing::write_file(key_file, "sealed-for:ann:" + std::string(31, 'k'));
  auto after_short = load_storage_key(dir.path(), ann);
  ASSERT_TRUE(after_short.has_value());
  EXPECT_EQ(after_short->size(), 32u);

  fs::remove(key_file);
  // A folder under the key's name can be neither read nor copied as a file, so it has to be moved
  // aside before the new key can be written.
  fs::create_directory(key_file);
  auto after_unreadable = load_storage_key(dir.path(), ann);
  ASSERT_TRUE(after_unreadable.has_value()) << after_unreadable.error().text();
  EXPECT_TRUE(fs::is_regular_file(key_file));
}

TEST(WaHostPieces, VerbatimPathsAndTheInitLine) {
  EXPECT_EQ(simplify_verbatim_path(R"(\\?\C:\Program Files\Kav)"), R"(C:\Program Files\Kav)");
  EXPECT_EQ(simplify_verbatim_path(R"(\\?\UNC\server\share\x)"), R"(\\server\share\x)");
  // The prefix and "C:\" are 7 characters, so 245 more make 252, one above the limit, and the path
  // stays as it is. With 244 the total is 251 and the prefix goes, leaving 247.
  const std::string long_path = R"(\\?\C:\)" + std::string(245, 'a');
  EXPECT_EQ(long_path.size(), 252u);
  EXPECT_EQ(simplify_verbatim_path(long_path), long_path);
  EXPECT_EQ(simplify_verbatim_path(R"(\\?\C:\)" + std::string(244, 'a')),
            R"(C:\)" + std::string(244, 'a'));
  EXPECT_EQ(simplify_verbatim_path("/home/ann"), "/home/ann");
  // The drive form would match, but the bad byte makes the function return the text untouched.
  EXPECT_EQ(simplify_verbatim_path("\\\\?\\C:\xff"), "\\\\?\\C:\xff");

  std::vector<std::uint8_t> key(32, 0xAB);
  // Backslashes and quotes in the folder are escaped, and the line ends in exactly one LF.
  EXPECT_EQ(wa_init_line(R"(C:\Users\Ann "A"\whatsapp)", key, "1.0.7-rc.1+b5"),
            R"({"dataDir":"C:\\Users\\Ann \"A\"\\whatsapp","key":")" + base64::encode(key) +
                R"(","packaged":true,"type":"init","version":"1.0.7-rc.1+b5"})"
                "\n");
  // The byte 0xFF becomes U+FFFD, three bytes in UTF-8. The 19 compared bytes run up to the
  // closing quote of the folder: 11 for the key and colon, 2 quotes, 3 for "/x/" and 3 for the
  // replacement.
  EXPECT_EQ(wa_init_line("/x/\xff", key, "1").substr(0, 19), "{\"dataDir\":\"/x/\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace kav::toolbox
