#include "platform/webview/shell.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/webview/bridge_message.h"
#include "platform/webview/fake_shell.h"
#include "platform/webview/shell_acl.h"
#include "platform/webview/shell_backend.h"
#include "support/env_testing.h"

namespace kav::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

CommandGrants grants_for(std::initializer_list<const char*> keys) {
  CommandGrants grants;
  for (const char* key : keys) {
    grants[key] = {CommandGrant{ExecutionContext::local, {"main", "session-*"}, {}}};
  }
  return grants;
}

AppContext test_context() {
  AppContext context;
  context.config.product_name = "Test App";
  context.config.identifier = "com.example.test";
  WindowConfig main;
  main.title = "Test App";
  main.width = 1000;
  main.height = 700;
  context.config.windows.push_back(main);
  context.package_info.name = "Test App";
  context.package_info.version = SemanticVersion{1, 2, 3, {}, {}};
  context.allowed_commands = grants_for(
      {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
       "plugin:window|close", "plugin:window|show", "plugin:window|title",
       "plugin:webview|create_webview_window", "plugin:menu|new", "plugin:process|restart"});
  return context;
}

// Runs an application on a scripted shell in a thread of its own (the UI thread).
class ShellFixture : public ::testing::Test {
 protected:
  void start(Builder builder = Builder(), AppContext context = test_context()) {
    auto backend = std::make_unique<ScriptedShell>();
    shell_ = backend.get();
    auto app = std::move(builder).build(std::move(context), std::move(backend));
    ASSERT_TRUE(app.has_value()) << app.error().long_form();
    app_ = std::move(*app);
    ui_ = std::thread([this] {
      code_ = app_->run([this](const AppHandle&, const RunEvent& event) {
        std::lock_guard lock(events_mutex_);
        events_.push_back(event.kind);
      });
    });
    shell_->wait_ready();
  }

  int stop() {
    if (ui_.joinable()) {
      app_->handle().exit(0);
      ui_.join();
    }
    return code_;
  }

  void TearDown() override { stop(); }

  Answer call(const std::string& label, const std::string& command,
              const std::string& args = "{}") {
    return shell_->call(label, command, args).get().answer;
  }

  std::vector<RunEventKind> run_events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  ScriptedShell* shell_ = nullptr;
  std::unique_ptr<App> app_;
  std::thread ui_;
  int code_ = -1;
  std::mutex events_mutex_;
  std::vector<RunEventKind> events_;
};

// ---- the bridge

TEST_F(ShellFixture, ShellBridgeAnswersNotFoundForUnhandledCommands) {
  Builder builder;
  builder.invoke_handler([](UiCall& call, const AppHandle&) { return call.command == "known"; });
  start(std::move(builder));
  EXPECT_EQ(call("main", "unknown_command"), Answer::error("Command unknown_command not found"));
  // Taken but never answered: the page still gets exactly one answer.
  EXPECT_EQ(call("main", "known"), Answer::error(std::string(unanswered_text)));
  EXPECT_EQ(shell_->extra_answers(), 0);
}

TEST_F(ShellFixture, ShellBridgeAnswersOnceFromAnyThreadAndWhenATaskDropsTheCall) {
  Builder builder;
  builder.invoke_handler([](UiCall& call, const AppHandle&) {
    std::thread([call = std::move(call)]() mutable {
      if (call.command == "answers") {
        std::move(call.responder).json(R"({"a":1})");
        // A second answer through a moved-from responder reaches nobody.
        std::move(call.responder).json("2");
      }
      // "drops": the task ends without answering.
    }).detach();
    return true;
  });
  start(std::move(builder));
  auto answered = shell_->call("main", "answers", "{}").get();
  EXPECT_EQ(answered.answer, Answer::json(R"({"a":1})"));
  EXPECT_NE(answered.answered_on, shell_->loop_thread());
  EXPECT_EQ(call("main", "drops"), Answer::error(std::string(unanswered_text)));
  EXPECT_EQ(shell_->extra_answers(), 0);
}

TEST_F(ShellFixture, ShellBridgeHandsBytesBodiesAndCallerToTheHandler) {
  Builder builder;
  builder.invoke_handler([](UiCall& call, const AppHandle& app) {
    std::string what = call.has_bytes() ? "bytes" : "json";
    what += " from " + call.webview.label + (app.on_ui_thread() ? " on ui" : " elsewhere");
    std::move(call.responder).json("\"" + what + "\"");
    return true;
  });
  start(std::move(builder));
  EXPECT_EQ(shell_->call_bytes("main", "x", {1, 2, 3}).get().answer,
            Answer::json("\"bytes from main on ui\""));
  EXPECT_EQ(call("main", "x", R"({"k":1})"), Answer::json("\"json from main on ui\""));
}

TEST(ShellBridgeMessage, ReadsTheCommandAndMovesItsBodyOut) {
  auto json_call = read_bridge_message(R"({"cmd":"x","args":{"data":"abc","n":1}})");
  ASSERT_TRUE(json_call.has_value());
  EXPECT_EQ(json_call->command, "x");
  const json::Value* args = std::get_if<json::Value>(&json_call->args);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(*args->find("data")->string(), "abc");
  auto bytes_call = read_bridge_message(R"({"cmd":"y","bytes":"AQID"})");
  ASSERT_TRUE(bytes_call.has_value());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes_call->args),
            (std::vector<std::uint8_t>{1, 2, 3}));
  for (const char* bare : {R"({"cmd":"z"})", R"({"cmd":"z","args":null})"}) {
    auto call = read_bridge_message(bare);
    ASSERT_TRUE(call.has_value()) << bare;
    EXPECT_TRUE(std::get<json::Value>(call->args).is_object()) << bare;
  }
  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":1})", R"({"cmd":"x","bytes":"!"})",
                          R"({"cmd":"x"} trailing)"}) {
    auto call = read_bridge_message(bad);
    ASSERT_FALSE(call.has_value()) << bad;
    EXPECT_EQ(call.error().text(), "malformed bridge message") << bad;
  }
}

// ---- grants

TEST(ShellAcl, GlobMatchesAnySequenceCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"session-*", "session-", true},
      {"session-*", "session-42", true},
      {"session-*", "sessions", false},
      {"session-*", "Session-1", false},
      {"session-*", "xsession-1", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b", "ab", true},
      {"a*b", "abbab", true},
      {"a*b", "abc", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(ShellAcl, DeniedGrantsWinAndOnlyLocalContentIsGranted) {
  CommandGrants allowed = grants_for({"plugin:window|show"});
  CommandGrants denied;
  CallOrigin local{"main", "main", ExecutionContext::local};
  CallOrigin remote{"main", "main", ExecutionContext::remote};
  EXPECT_TRUE(is_command_allowed(allowed, denied, "plugin:window|show", local));
  EXPECT_FALSE(is_command_allowed(allowed, denied, "plugin:window|show", remote));
  EXPECT_FALSE(is_command_allowed(allowed, denied, "plugin:window|hide", local));
  denied = grants_for({"plugin:window|show"});
  EXPECT_FALSE(is_command_allowed(allowed, denied, "plugin:window|show", local));
}

TEST_F(ShellFixture, ShellAclRefusesUngrantedShellCommandsBeforeTheyRun) {
  Plugin process{"process", nullptr, [](std::string_view command, UiCall call, const AppHandle&) {
                   std::move(call.responder).json("\"ran " + std::string(command) + "\"");
                 }};
  Builder builder;
  builder.plugin(process);
  start(std::move(builder));
  EXPECT_EQ(call("main", "plugin:process|exit"),
            Answer::error("command plugin:process|exit not allowed by ACL"));
  // Outside the table: the refusal, not "not found".
  EXPECT_EQ(call("main", "plugin:nothing|at_all"),
            Answer::error("command plugin:nothing|at_all not allowed by ACL"));
  EXPECT_EQ(call("main", "plugin:process|restart"), Answer::json("\"ran restart\""));
  EXPECT_EQ(call("main", "plugin:app|version"), Answer::json("\"1.2.3\""));
  EXPECT_EQ(call("main", "plugin:menu|new"),
            Answer::error("plugin:menu|new is not supported on this platform"));

  // A window whose label matches no pattern is refused even granted commands.
  ASSERT_EQ(
      call("main", "plugin:webview|create_webview_window", R"({"options":{"label":"other"}})"),
      Answer::null());
  EXPECT_EQ(call("other", "plugin:app|version"),
            Answer::error("command plugin:app|version not allowed by ACL"));
  ASSERT_EQ(call("main", "plugin:webview|create_webview_window",
                 R"({"options":{"label":"session-1","title":"Session"}})"),
            Answer::null());
  EXPECT_EQ(call("session-1", "plugin:window|title"), Answer::json("\"Session\""));
}

TEST_F(ShellFixture, ShellWindowsOpenOnlyOurOwnPagesUnderFreeLabels) {
  start();
  EXPECT_THAT(call("main", "plugin:webview|create_webview_window",
                   R"({"options":{"label":"session-2","url":"https://example.com/"}})")
                  .text,
              HasSubstr("only the application's own pages"));
  EXPECT_THAT(
      call("main", "plugin:webview|create_webview_window", R"({"options":{"label":"main"}})").text,
      HasSubstr("already exists"));
  EXPECT_THAT(call("main", "plugin:webview|create_webview_window", R"({"options":{}})").text,
              HasSubstr("invalid args `options`"));
  EXPECT_EQ(
      call("main", "plugin:webview|create_webview_window",
           R"({"options":{"label":"session-3","url":"app://localhost/index.html","width":400}})"),
      Answer::null());
  ASSERT_EQ(shell_->created_windows().size(), 2u);
  EXPECT_EQ(shell_->created_windows()[1].width, 400);
  EXPECT_EQ(shell_->created_windows()[1].title, "Test App");
  // Our origin with an empty path is our page; a look-alike host is not.
  EXPECT_EQ(call("main", "plugin:webview|create_webview_window",
                 R"({"options":{"label":"session-4","url":"app://localhost"}})"),
            Answer::null());
  EXPECT_THAT(call("main", "plugin:webview|create_webview_window",
                   R"({"options":{"label":"session-5","url":"app://localhost.example/"}})")
                  .text,
              HasSubstr("only the application's own pages"));
  // Sizes outside what a screen holds are refused before they reach the toolkit.
  for (const char* size : {R"("width":0.5)", R"("height":1e300)", R"("minWidth":40000)",
                           R"("minHeight":0)", R"("width":32768)"}) {
    EXPECT_THAT(call("main", "plugin:webview|create_webview_window",
                     std::string(R"({"options":{"label":"session-6",)") + size + "}}")
                    .text,
                HasSubstr("must be a number from 1 to 32767"))
        << size;
  }
  EXPECT_EQ(call("main", "plugin:webview|create_webview_window",
                 R"({"options":{"label":"session-7","width":32767,"height":1}})"),
            Answer::null());
}

// ---- channels and events

TEST_F(ShellFixture, ShellChannelRefusesMalformedReferences) {
  start();
  const AppHandle& app = app_->handle();
  WebviewRef page{"main", 0};
  for (const char* bad : {"", "__CHANNEL__:", "__CHANNEL__:12a", "CHANNEL:1", "__channel__:1",
                          "__CHANNEL__:-1", " __CHANNEL__:1"}) {
    auto sender = app.channel(page, bad);
    ASSERT_FALSE(sender.has_value()) << bad;
    EXPECT_EQ(sender.error().text(),
              fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` "
                          "format",
                          bad));
  }
}

TEST_F(ShellFixture, ShellChannelDeliversToItsPageUntilThePageIsReplaced) {
  Builder builder;
  std::optional<ChannelSender> kept;
  std::mutex mutex;
  builder.invoke_handler([&](UiCall& call, const AppHandle& app) {
    auto sender = app.channel(call.webview, *call.json_args()->find("onEvent")->string());
    if (!sender) {
      std::move(call.responder).error(sender.error().text());
    } else {
      std::lock_guard lock(mutex);
      kept = *sender;
      std::move(call.responder).null();
    }
    return true;
  });
  start(std::move(builder));
  ASSERT_EQ(call("main", "subscribe", R"({"onEvent":"__CHANNEL__:7"})"), Answer::null());
  std::lock_guard lock(mutex);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->send(R"({"n":1})").has_value());
  EXPECT_FALSE(kept->send("not json").has_value());
  auto delivered = shell_->wait_deliveries(1);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].label, "main");
  EXPECT_EQ(delivered[0].channel, 7u);
  EXPECT_EQ(delivered[0].json_text, R"({"n":1})");

  shell_->reload("main");
  EXPECT_FALSE(kept->send(R"({"n":2})").has_value());
  shell_->run_on_loop([] {});
  EXPECT_EQ(shell_->deliveries().size(), 1u);
}

TEST_F(ShellFixture, ShellEventsReachTheirListenersInEveryWindow) {
  start();
  ASSERT_EQ(
      call("main", "plugin:webview|create_webview_window", R"({"options":{"label":"session-1"}})"),
      Answer::null());
  Answer main_listener =
      call("main", "plugin:event|listen", R"({"event":"wa-msg","handler":"__CHANNEL__:3"})");
  ASSERT_EQ(main_listener.kind, Answer::Kind::json);
  ASSERT_EQ(
      call("session-1", "plugin:event|listen", R"({"event":"wa-msg","handler":"__CHANNEL__:1"})")
          .kind,
      Answer::Kind::json);
  ASSERT_EQ(
      call("main", "plugin:event|listen", R"({"event":"other","handler":"__CHANNEL__:4"})").kind,
      Answer::Kind::json);
  EXPECT_THAT(call("main", "plugin:event|listen", R"({"event":"x","handler":"nope"})").text,
              HasSubstr("invalid channel value `nope`"));

  ASSERT_TRUE(app_->handle().emit("wa-msg", R"("hello")").has_value());
  auto delivered = shell_->wait_deliveries(2);
  ASSERT_EQ(delivered.size(), 2u);
  std::map<std::string, ScriptedShell::Delivery> by_label;
  for (const auto& d : delivered) by_label[d.label] = d;
  EXPECT_EQ(by_label["main"].channel, 3u);
  EXPECT_EQ(by_label["main"].json_text,
            fmt::format(R"({{"event":"wa-msg","id":{},"payload":"hello"}})", main_listener.text));
  EXPECT_EQ(by_label["session-1"].channel, 1u);

  // After unlisten only the other window hears the event; the page's own emit works too.
  ASSERT_EQ(call("main", "plugin:event|unlisten",
                 fmt::format(R"({{"event":"wa-msg","eventId":{}}})", main_listener.text)),
            Answer::null());
  ASSERT_EQ(call("main", "plugin:event|emit", R"({"event":"wa-msg","payload":{"b":[1]}})"),
            Answer::null());
  delivered = shell_->wait_deliveries(3);
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2].label, "session-1");
  EXPECT_THAT(delivered[2].json_text, HasSubstr(R"("payload":{"b":[1]})"));
  EXPECT_FALSE(app_->handle().emit("bad name!", "1").has_value());
  EXPECT_FALSE(app_->handle().emit("ok", "{").has_value());
}

TEST_F(ShellFixture, ShellRoutesPermissionRequestsToTheHandler) {
  Builder builder;
  builder.on_permission_request([](std::string_view label, PermissionKind kind) {
    return label == "main" && kind == PermissionKind::camera ? PermissionAnswer::allow
                                                             : PermissionAnswer::default_handling;
  });
  start(std::move(builder));
  EXPECT_EQ(shell_->request_permission("main", PermissionKind::camera).get(),
            PermissionAnswer::allow);
  EXPECT_EQ(shell_->request_permission("main", PermissionKind::geolocation).get(),
            PermissionAnswer::default_handling);
  // No asset table in this context: not even the page.
  EXPECT_FALSE(shell_->fetch_asset("/").get().has_value());
}

// ---- managed state

TEST(ShellState, OneValuePerTypeInRegistrationOrder) {
  struct A {
    int v;
  };
  struct B {
    int v;
  };
  StateRegistry states;
  EXPECT_TRUE(states.manage(std::make_shared<A>(A{1})));
  EXPECT_TRUE(states.manage(std::make_shared<B>(B{2})));
  EXPECT_FALSE(states.manage(std::make_shared<A>(A{3})));
  EXPECT_EQ(states.get<A>()->v, 1);
  EXPECT_EQ(states.get<B>()->v, 2);
  EXPECT_EQ(states.get<int>(), nullptr);
  EXPECT_THAT(states.order(), ElementsAre(std::type_index(typeid(A)), std::type_index(typeid(B))));
}

// ---- the loop

TEST_F(ShellFixture, ShellRunCreatesTheWindowThenRunsTheHookThenReportsReady) {
  Builder builder;
  std::vector<std::string> seen_by_hook;
  builder.setup([&](const AppHandle& app) {
    seen_by_hook = app.window_labels();
    return Status{};
  });
  start(std::move(builder));
  EXPECT_THAT(seen_by_hook, ElementsAre("main"));
  ASSERT_EQ(shell_->created_windows().size(), 1u);
  EXPECT_EQ(shell_->created_windows()[0].width, 1000);
  EXPECT_THAT(run_events(), ElementsAre(RunEventKind::ready));

  // The last window closing ends the loop with 0; the exit event comes once, last.
  shell_->close_window("main");
  ui_.join();
  EXPECT_EQ(code_, 0);
  EXPECT_THAT(run_events(),
              ElementsAre(RunEventKind::ready, RunEventKind::exit_requested, RunEventKind::exit));
}

TEST_F(ShellFixture, ShellRunAnswersTheCodeOfAnExitRequest) {
  start();
  std::thread([handle = app_->handle()] { handle.exit(3); }).join();
  ui_.join();
  EXPECT_EQ(code_, 3);
}

TEST(ShellBuild, ReportsTheBackendsError) {
  auto backend = std::make_unique<ScriptedShell>();
  backend->fail_init("cannot open the display");
  auto app = Builder().build(test_context(), std::move(backend));
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().long_form(), "cannot open the display");
}

TEST(ShellBuildDeathTest, AFailingWindowOrHookIsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto backend = std::make_unique<ScriptedShell>();
        backend->fail_window("main", "no room");
        auto app = Builder().build(test_context(), std::move(backend));
        (*app)->run(nullptr);
      },
      "failed to create the window \"main\": no room");
  EXPECT_DEATH(
      {
        Builder builder;
        builder.setup([](const AppHandle&) -> Status { return fail("hook broke"); });
        auto app = std::move(builder).build(test_context(), std::make_unique<ScriptedShell>());
        (*app)->run(nullptr);
      },
      "the setup hook failed: hook broke");
}

// ---- small pieces

TEST(ShellVersion, ParsesOnlySemanticVersions) {
  auto v = SemanticVersion::parse("1.0.7");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (SemanticVersion{1, 0, 7, {}, {}}));
  EXPECT_EQ(SemanticVersion::parse("2.10.0-rc.1+b5")->text(), "2.10.0-rc.1+b5");
  for (const char* bad : {"1.0", "1.0.07", "1..0", " 1.0.0", "1.0.0-", "1.0.0-01", "a.b.c"}) {
    EXPECT_FALSE(SemanticVersion::parse(bad).has_value()) << bad;
  }
}

TEST(ShellEnvironment, NormalRunsDropEveryInspectorVariable) {
  const char* names[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
                         "WEBKIT_INSPECTOR_FUTURE_ONE"};
  kav::env::ScopedEnv env;
  for (const char* name : names) env.set(name, "127.0.0.1:9222");
  env.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  prepare_shell_environment(NativeShellOptions{.automation = true});
  for (const char* name : names) EXPECT_NE(std::getenv(name), nullptr) << name;
  prepare_shell_environment(NativeShellOptions{.automation = false});
  for (const char* name : names) EXPECT_EQ(std::getenv(name), nullptr) << name;
  EXPECT_NE(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
}

}  // namespace
}  // namespace kav::platform
