#pragma once

// The UI command dispatcher: the one handler of every program command the page calls.
// It selects the command by its exact name, takes the command's managed states and reads
// its arguments (states first, then arguments, each in the command's own order; the
// first failure answers the call and the body does not run), and runs the body either at
// once on the UI thread or as a task of its own on the runtime, as the command's row says.
//
// Each subsystem adds the rows of its commands to the table.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/text/json.h"
#include "platform/webview/shell.h"

namespace kav::app {

// One call as a body sees it: its arguments, states and caller.
class CommandCall {
 public:
  CommandCall(std::string command, platform::CallArgs args, platform::WebviewRef webview,
              platform::AppHandle app)
      : command_(std::move(command)),
        args_(std::move(args)),
        webview_(std::move(webview)),
        app_(std::move(app)) {}

  const std::string& command() const { return command_; }
  const platform::WebviewRef& webview() const { return webview_; }
  const platform::AppHandle& app() const { return app_; }

  // A managed state by type; `name` is the argument name used in the error text.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view name) const {
    std::shared_ptr<T> value = app_.state<T>();
    if (!value) return fail(state_not_managed(name));
    return value;
  }

  // Arguments. Every error reads "invalid args `{key}` for command `{command}`: {cause}".
  Result<std::string> text(std::string_view key) const;
  // The same text moved out of the arguments, for a large one the body keeps to itself
  // (a file in base64): afterwards the argument reads as an empty text.
  Result<std::string> take_text(std::string_view key) const;
  // Absent or null: none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  // An unsigned 32-bit JSON integer.
  Result<std::uint32_t> integer(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // A record: the value goes whole to `read`, the reader of the command that owns the
  // record's shape; `read` turns its refusal into the argument error.
  template <class T>
  Result<T> record(std::string_view key,
                   const std::function<Result<T>(const json::Value&)>& read) const {
    auto value = required(key);
    if (!value) return fail(value.error());
    auto parsed = read(**value);
    if (!parsed) return fail(invalid(key, parsed.error().long_form()));
    return parsed;
  }
  // An event channel: a string "__CHANNEL__:" followed by the page's channel number.
  Result<platform::ChannelSender> channel(std::string_view key) const;

  std::string invalid(std::string_view key, std::string_view cause) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
  }
  std::string state_not_managed(std::string_view name) const {
    return fmt::format("state not managed for the argument `{}` of command `{}`", name, command_);
  }

 private:
  Result<const json::Value*> required(std::string_view key) const;

  std::string command_;
  // Mutable for take_text only: a body sees its call as const, yet may take its input.
  mutable platform::CallArgs args_;
  platform::WebviewRef webview_;
  platform::AppHandle app_;
};

// A body's outcome is the page's answer: JSON text, raw bytes or an error text.
using Outcome = platform::Answer;

// The first failed step of a body ends it with that error as the answer.
template <class T>
Outcome failure(const Result<T>& result) {
  return Outcome::error(result.error().long_form());
}

enum class RunsOn { ui_thread, task };

struct CommandRow {
  std::string name;
  RunsOn runs = RunsOn::ui_thread;
  // The body for RunsOn::ui_thread.
  std::function<Outcome(const CommandCall&)> ui_body;
  // The body for RunsOn::task.
  std::function<boost::asio::awaitable<Outcome>(const CommandCall&)> task_body;
  // For RunsOn::task: rows given the same strand start their tasks on it in the order the
  // page called them (each task still gets a strand of its own over it). Empty: the
  // runtime, where two calls in a row may start in either order.
  boost::asio::any_io_executor start_on;
};

// Command names are 7 to 29 bytes long; selection compares only names of the call's
// length, byte for byte.
inline constexpr std::size_t min_command_length = 7;
inline constexpr std::size_t max_command_length = 29;

class CommandTable {
 public:
  // A row whose name is outside the lengths, already present, or without the body its
  // column asks for is a programming error: a panic.
  void add(CommandRow row);
  const CommandRow* select(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<CommandRow> rows_;
};

// The handler the shell runs for every program command (`handle_ui_command`).
platform::InvokeHandler make_ui_command_handler(std::shared_ptr<const CommandTable> table);

// The dispatcher with a table: answers false (not handled) for a name it does not select.
bool handle_ui_command(const CommandTable& table, platform::UiCall& call,
                       const platform::AppHandle& app);

}  // namespace kav::app
