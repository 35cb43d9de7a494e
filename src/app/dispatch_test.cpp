#include "app/dispatch.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/agent_state.h"
#include "app/shell_commands.h"
#include "core/async/async_signal.h"
#include "core/async/runtime.h"
#include "platform/webview/fake_shell.h"
#include "support/command_shell_testing.h"

namespace kav::app {
namespace {

using platform::Answer;
using ::testing::HasSubstr;

// SetUp puts this type under management and leaves the next one out, so the two probes that ask
// for them cover both outcomes of CommandCall::state.
struct ProbeState {};
struct UnmanagedState {};

// The real dispatcher on a scripted shell, with the shell's own rows and probe rows that
// read every argument type.
class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before any task can look one up.
    gates_["first"];
    gates_["second"];
    auto table = std::make_shared<CommandTable>();
    add_shell_command_rows(*table);
    table->add({"ui_probe", RunsOn::ui_thread,
                [](const CommandCall& call) -> Outcome {
                  auto name = call.text("name");
                  if (!name) return failure(name);
                  auto note = call.optional_text("note");
                  if (!note) return failure(note);
                  auto on = call.flag("on");
                  if (!on) return failure(on);
                  auto count = call.integer("count");
                  if (!count) return failure(count);
                  auto list = call.texts("list");
                  if (!list) return failure(list);
                  return Outcome::json(fmt::format(R"("{} {} {} {} {} {}")", *name,
                                                   note->value_or("-"), *on, *count, list->size(),
                                                   call.app().on_ui_thread() ? "ui" : "off-ui"));
                },
                nullptr});
    table->add({"consent_probe", RunsOn::ui_thread,
                [](const CommandCall& call) -> Outcome {
                  auto state = call.state<ProbeState>("state");
                  if (!state) return failure(state);
                  auto session = call.text("sessionId");
                  if (!session) return failure(session);
                  auto approved = call.flag("approved");
                  if (!approved) return failure(approved);
                  return Outcome::null();
                },
                nullptr});
    table->add({"unmanaged_probe", RunsOn::ui_thread,
                [](const CommandCall& call) -> Outcome {
                  auto state = call.state<UnmanagedState>("registry");
                  if (!state) return failure(state);
                  auto id = call.text("viewerId");
                  if (!id) return failure(id);
                  return Outcome::null();
                },
                nullptr});
    table->add({"task_probe", RunsOn::task, nullptr,
                [this](const CommandCall& call) -> boost::asio::awaitable<Outcome> {
                  auto id = call.text("id");
                  if (!id) co_return failure(id);
                  if (auto gate = gates_.find(*id); gate != gates_.end())
                    co_await gate->second.wait();
                  co_return Outcome::json(
                      fmt::format(R"("{} {}")", *id, call.app().on_ui_thread() ? "ui" : "task"));
                }});
    table->add({"take_probe", RunsOn::ui_thread,
                [](const CommandCall& call) -> Outcome {
                  auto taken = call.take_text("data");
                  if (!taken) return failure(taken);
                  auto after = call.text("data");
                  return Outcome::json(fmt::format(R"("{}|{}")", *taken, after.value_or("?")));
                },
                nullptr});
    table->add({"channel_probe", RunsOn::ui_thread,
                [](const CommandCall& call) -> Outcome {
                  auto channel = call.channel("onEvent");
                  if (!channel) return failure(channel);
                  (void)channel->send(R"({"hello":true})");
                  return Outcome::null();
                },
                nullptr});

    table->add({"ordered_probe", RunsOn::task, nullptr,
                [this](const CommandCall& call) -> boost::asio::awaitable<Outcome> {
                  auto id = call.text("id");
                  if (!id) co_return failure(id);
                  std::lock_guard lock(started_mutex_);
                  started_.push_back(*id);
                  co_return Outcome::null();
                },
                boost::asio::make_strand(runtime().get_executor())});

    runner_.start(
        table, [](platform::Builder& builder) { builder.manage(std::make_shared<ProbeState>()); });
    shell_ = runner_.shell();
  }

  // Stopping comes first, so that an answer still arriving during shutdown is counted before the
  // check that no call was answered more than once.
  void TearDown() override {
    runner_.stop();
    EXPECT_EQ(shell_->extra_answers(), 0);
  }

  // Waits for the answer, so a call to a task that is held at the gate must go through
  // shell_->call, which hands back a future instead.
  Answer call(const std::string& command, const std::string& args) {
    return runner_.call(command, args);
  }

  // One gate per task of task_probe: a signal stores one wake-up only, so two notifies of
  // a shared gate that both came before the tasks waited would let one task go, not two.
  std::map<std::string, AsyncSignal> gates_{};
  std::mutex started_mutex_;
  std::vector<std::string> started_;
  // Declared after the gate, the mutex and the start log, and therefore destroyed before them:
  // probe bodies reach those members through `this` and must not outlive them.
  testing::CommandShell runner_;
  platform::ScriptedShell* shell_ = nullptr;
};

// "dev_log" has exactly 7 bytes, the shortest selectable name, so dropping one letter falls below
// the range, and the 30-byte name lies one above the maximum of 29.
TEST_F(DispatchFixture, DispatchSelectsOnlyExactNamesOfSelectableLength) {
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {"dev_log", true},
      {"dev_lo", false},                          // 6 bytes
      {"Dev_log", false},                         // case-sensitive
      {"dev_logs", false},                        // no such name of 8 bytes
      {"dev_log_______________________", false},  // 30 bytes
      {"", false},
  };
  // The arguments are valid for dev_log in each round, so the name alone decides the outcome.
  for (const Case& c : cases) {
    Answer answer = call(c.name, R"({"message":"m"})");
    if (c.found) {
      EXPECT_EQ(answer, Answer::null()) << c.name;
    } else {
      EXPECT_EQ(answer, Answer::error(fmt::format("Command {} not found", c.name))) << c.name;
    }
  }
}

// Covers the borders of each reader: 4294967295 is the largest 32-bit value and passes, one more
// is refused, and 5.0 is refused although it is a whole number. Unknown keys are ignored.
TEST_F(DispatchFixture, DispatchReadsEachArgumentTypeStrictly) {
  const std::string good = R"("name":"n","on":true,"count":7,"list":["a","b"])";
  // `more` follows the last good member directly, so it must be empty or begin with a comma.
  auto with = [&](const std::string& more) { return "{" + good + more + "}"; };
  // Spells the error text out instead of calling CommandCall::invalid, so a change of the wording
  // there fails the test.
  auto invalid = [](const char* key, const std::string& cause) {
    return Answer::error(fmt::format("invalid args `{}` for command `ui_probe`: {}", key, cause));
  };
  struct Case {
    std::string args;
    Answer answer;
  };
  const Case cases[] = {
      {with(""), Answer::json(R"("n - true 7 2 ui")")},
      {with(R"(,"note":"x","extra":{"ignored":1})"), Answer::json(R"("n x true 7 2 ui")")},
      {with(R"(,"note":null)"), Answer::json(R"("n - true 7 2 ui")")},
      {R"({"on":true,"count":7,"list":[]})",
       invalid("name", "command ui_probe missing required key name")},
      // null for a required text is a type error, not a missing key
      {R"({"name":null,"on":true,"count":7,"list":[]})",
       invalid("name", "expected a string, got null")},
      {with(R"(,"note":5)"), invalid("note", "expected a string or null, got integer `5`")},
      {R"({"name":"n","on":"true","count":7,"list":[]})",
       invalid("on", "expected a boolean, got string \"true\"")},
      {R"({"name":"n","on":1,"count":7,"list":[]})",
       invalid("on", "expected a boolean, got integer `1`")},
      {R"({"name":"n","on":true,"count":5.0,"list":[]})",
       invalid("count", "expected an unsigned 32-bit integer, got number `5.0`")},
      {R"({"name":"n","on":true,"count":-1,"list":[]})",
       invalid("count", "expected an unsigned 32-bit integer, got integer `-1`")},
      {R"({"name":"n","on":true,"count":4294967296,"list":[]})",
       invalid("count", "expected an unsigned 32-bit integer, got integer `4294967296`")},
      {R"({"name":"n","on":true,"count":4294967295,"list":[]})",
       Answer::json(R"("n - true 4294967295 0 ui")")},
      {R"({"name":"n","on":true,"count":1,"list":["a",2]})",
       invalid("list", "at index 1: expected a string, got integer `2`")},
      {R"({"name":"n","on":true,"count":1,"list":"a"})",
       invalid("list", "expected an array of strings, got string \"a\"")},
  };
  for (const Case& c : cases) EXPECT_EQ(call("ui_probe", c.args), c.answer) << c.args;

  // A bytes payload has no keys, so the call already fails at name, the first argument the body
  // asks for.
  EXPECT_EQ(shell_->call_bytes("main", "ui_probe", {1, 2}).get().answer,
            invalid("name",
                    "command ui_probe expected a value for key name but the IPC call used a "
                    "bytes payload"));
}

// A large input is moved out of the arguments, not copied; the checks are text()'s.
TEST_F(DispatchFixture, DispatchTakesATextOutOfTheArguments) {
  EXPECT_EQ(call("take_probe", R"({"data":"abc"})"), Answer::json(R"("abc|")"));
  EXPECT_EQ(call("take_probe", R"({"data":1})"),
            Answer::error("invalid args `data` for command `take_probe`: expected a string, got "
                          "integer `1`"));
  EXPECT_EQ(call("take_probe", "{}"),
            Answer::error("invalid args `data` for command `take_probe`: command take_probe "
                          "missing required key data"));
}

TEST_F(DispatchFixture, DispatchStopsAtTheFirstFailureStatesFirst) {
  // sessionId is read before the flags: its error is the answer even with both missing.
  EXPECT_EQ(call("consent_probe", "{}"),
            Answer::error("invalid args `sessionId` for command `consent_probe`: command "
                          "consent_probe missing required key sessionId"));
  // With sessionId present the body gets one step further, and the wrong type of approved becomes
  // the first failure.
  EXPECT_EQ(call("consent_probe", R"({"sessionId":"s","approved":"yes"})"),
            Answer::error("invalid args `approved` for command `consent_probe`: expected a "
                          "boolean, got string \"yes\""));
  // A state that was never managed is reported before any argument.
  EXPECT_EQ(call("unmanaged_probe", "{}"),
            Answer::error("state not managed for the argument `registry` of command "
                          "`unmanaged_probe`"));
}

TEST_F(DispatchFixture, DispatchDevLogNeedsItsMessageOnly) {
  EXPECT_EQ(call("dev_log", R"({"message":"anything","more":[1]})"), Answer::null());
  EXPECT_EQ(call("dev_log", "{}"),
            Answer::error("invalid args `message` for command `dev_log`: command dev_log missing "
                          "required key message"));
  EXPECT_EQ(
      call("dev_log", R"({"message":3})"),
      Answer::error(
          "invalid args `message` for command `dev_log`: expected a string, got integer `3`"));
}

TEST_F(DispatchFixture, DispatchTasksReturnAtOnceAndAnswerIndependently) {
  auto first = shell_->call("main", "task_probe", R"({"id":"first"})");
  auto second = shell_->call("main", "task_probe", R"({"id":"second"})");
  // Both tasks wait on the gate, yet the window loop serves other calls.
  EXPECT_EQ(call("dev_log", R"({"message":"m"})"), Answer::null());
  EXPECT_EQ(call("task_probe", "{}"),
            Answer::error("invalid args `id` for command `task_probe`: command task_probe missing "
                          "required key id"));
  gates_.at("first").notify();
  gates_.at("second").notify();
  std::set<std::string> answers = {first.get().answer.text, second.get().answer.text};
  EXPECT_EQ(answers, (std::set<std::string>{R"("first task")", R"("second task")"}));
}

// Uses 300 calls so that a start order left to the runtime's threads would be likely to show up as
// a swapped pair.
TEST_F(DispatchFixture, DispatchStartsTheTasksOfAStrandInCallOrder) {
  std::vector<std::future<platform::ScriptedShell::CallResult>> calls;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    expected.push_back(std::to_string(i));
    // The calls are issued without waiting for one another, otherwise they would be in order even
    // without the strand. Doubled braces are literal ones to fmt, so the first call sends
    // {"id":"0"}.
    calls.push_back(shell_->call("main", "ordered_probe", fmt::format(R"({{"id":"{}"}})", i)));
  }
  // A body logs its id before it answers, so once all futures are ready the log is complete and
  // can be compared.
  for (auto& c : calls) EXPECT_EQ(c.get().answer, Answer::null());
  std::lock_guard lock(started_mutex_);
  EXPECT_EQ(started_, expected);
}

// The number after the prefix becomes the channel of the delivery, 5 here, and the label is that
// of the calling webview. A string without the prefix and a bare number fail with different
// causes.
TEST_F(DispatchFixture, DispatchChannelsBindToTheCallingPage) {
  EXPECT_EQ(call("channel_probe", R"({"onEvent":"__CHANNEL__:5"})"), Answer::null());
  auto delivered = shell_->wait_deliveries(1);
  EXPECT_EQ(delivered[0].label, "main");
  EXPECT_EQ(delivered[0].channel, 5u);
  EXPECT_EQ(delivered[0].json_text, R"({"hello":true})");
  EXPECT_EQ(call("channel_probe", R"({"onEvent":"nope"})"),
            Answer::error("invalid args `onEvent` for command `channel_probe`: invalid channel "
                          "value `nope`, expected a string in the `__CHANNEL__:ID` format"));
  EXPECT_EQ(call("channel_probe", R"({"onEvent":5})"),
            Answer::error("invalid args `onEvent` for command `channel_probe`: expected a string, "
                          "got integer `5`"));
}

// The threadsafe style runs each death statement in a freshly started process, which matters
// because earlier tests may have used threads. The failing add happens only in that child, so the
// table here keeps just the rows added outside EXPECT_DEATH.
TEST(DispatchTableDeathTest, RefusesUnselectableOrDuplicateRows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [](const CommandCall&) { return Outcome::null(); };
  CommandTable table;
  // "short" has 5 bytes, below the minimum of 7.
  EXPECT_DEATH(table.add({"short", RunsOn::ui_thread, body, nullptr}), "outside the selectable");
  table.add({"dev_log", RunsOn::ui_thread, body, nullptr});
  EXPECT_DEATH(table.add({"dev_log", RunsOn::ui_thread, body, nullptr}), "twice");
  // The name is valid and new, but the body sits in the UI column while the row asks for a task,
  // so the missing task body is what ends the process.
  EXPECT_DEATH(table.add({"task_row", RunsOn::task, body, nullptr}), "no body");
}

}  // namespace
}  // namespace kav::app
