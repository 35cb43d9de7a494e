#include "app/dispatch.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "core/async/runtime.h"
#include "core/async/spawn.h"
#include "core/panic.h"

namespace kav::app {

namespace {

// What a JSON value is, for the mismatch descriptions.
std::string describe(const json::Value& value) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(std::int64_t n) const { return fmt::format("integer `{}`", n); }
    // Fractions and strings go through the JSON writer, so the message shows them in JSON
    // notation, with a string's quotes and escapes.
    std::string operator()(double d) const {
      json::Writer w;
      w.f64(d);
      return fmt::format("number `{}`", w.text());
    }
    std::string operator()(const std::string& s) const {
      json::Writer w;
      w.string(s);
      return fmt::format("string {}", w.text());
    }
    std::string operator()(const json::Array&) const { return "an array"; }
    std::string operator()(const json::Object&) const { return "an object"; }
  };
  return std::visit(Describe{}, value.v);
}

std::string mismatch(const json::Value& value, std::string_view want) {
  return fmt::format("expected {}, got {}", want, describe(value));
}

}  // namespace

// Succeeds for a key that is present with the value null; the typed reader then rejects it as "got
// null". The pointer leads into this call's own arguments and is valid only as long as they are.
Result<const json::Value*> CommandCall::required(std::string_view key) const {
  const json::Value* args = std::get_if<json::Value>(&args_);
  if (!args) {
    return fail(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call "
                                         "used a bytes payload",
                                         command_, key)));
  }
  const json::Value* value = args->find(key);
  if (!value) {
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  return value;
}

Result<std::string> CommandCall::text(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(invalid(key, mismatch(**value, "a string")));
  return *(*value)->string();
}

Result<std::string> CommandCall::take_text(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(invalid(key, mismatch(**value, "a string")));
  // required() found it in the arguments, which this call may change.
  json::Value* own = std::get<json::Value>(args_).find(key);
  return std::exchange(std::get<std::string>(own->v), std::string());
}

Result<std::optional<std::string>> CommandCall::optional_text(std::string_view key) const {
  const json::Value* args = std::get_if<json::Value>(&args_);
  // With a bytes payload required() fails before it looks for the key, so it is called here just
  // for its error.
  if (!args) return fail(required(key).error());
  const json::Value* value = args->find(key);
  // A missing key and an explicit null both mean no value; any other type is still an error.
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid(key, mismatch(*value, "a string or null")));
  return std::optional<std::string>(*value->string());
}

Result<bool> CommandCall::flag(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  const bool* b = std::get_if<bool>(&(*value)->v);
  if (!b) return fail(invalid(key, mismatch(**value, "a boolean")));
  return *b;
}

Result<std::uint32_t> CommandCall::integer(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  // Only a JSON integer in range: the reader keeps 5.0 as a fraction, and it is refused.
  const std::uint64_t* n = std::get_if<std::uint64_t>(&(*value)->v);
  // The range is checked before the cast, which would otherwise turn 4294967296 into 0.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
    return fail(invalid(key, mismatch(**value, "an unsigned 32-bit integer")));
  }
  return static_cast<std::uint32_t>(*n);
}

// One wrong item fails the whole list, and the error gives its position: ["a", 5] yields "at index
// 1: expected a string, got integer `5`".
Result<std::vector<std::string>> CommandCall::texts(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  const json::Array* array = (*value)->array();
  if (!array) return fail(invalid(key, mismatch(**value, "an array of strings")));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    const json::Value& item = (*array)[i];
    if (!item.is_string()) {
      return fail(invalid(key, fmt::format("at index {}: {}", i, mismatch(item, "a string"))));
    }
    out.push_back(*item.string());
  }
  return out;
}

// The page passes a channel as a string, which the app resolves for the web view that made the
// call. A string it cannot resolve is reported as an invalid argument for this key.
Result<platform::ChannelSender> CommandCall::channel(std::string_view key) const {
  auto value = required(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(invalid(key, mismatch(**value, "a string")));
  auto sender = app_.channel(webview_, *(*value)->string());
  if (!sender) return fail(invalid(key, sender.error().long_form()));
  return sender;
}

// Mistakes in the table are programming errors and panic while it is being built, not when a user
// first calls the command. A name outside the length limits would never be found, because select
// refuses it unseen.
void CommandTable::add(CommandRow row) {
  if (row.name.size() < min_command_length || row.name.size() > max_command_length) {
    panic(fmt::format("the command name {} is outside the selectable lengths", row.name));
  }
  // select returns the first match, so a second row with the same name could never run.
  if (select(row.name)) panic(fmt::format("the command {} is in the table twice", row.name));
  // Only the body that matches where the row runs is checked, as handle_ui_command calls that one
  // without a test of its own.
  if ((row.runs == RunsOn::ui_thread && !row.ui_body) ||
      (row.runs == RunsOn::task && !row.task_body)) {
    panic(fmt::format("the command {} has no body for where it runs", row.name));
  }
  rows_.push_back(std::move(row));
}

// Returns a pointer into the table, or null for an unknown name; the table must outlive its use.
const CommandRow* CommandTable::select(std::string_view name) const {
  if (name.size() < min_command_length || name.size() > max_command_length) return nullptr;
  for (const CommandRow& row : rows_) {
    if (row.name.size() == name.size() && row.name == name) return &row;
  }
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const CommandRow& row : rows_) out.push_back(row.name);
  return out;
}

// False means the name is not in the table, and the call is then untouched, so the caller can
// still pass it on. Once a row is found, the command, arguments and responder are moved out and
// the call must not be used for them again.
bool handle_ui_command(const CommandTable& table, platform::UiCall& call,
                       const platform::AppHandle& app) {
  const CommandRow* row = table.select(call.command);
  if (!row) return false;
  CommandCall command(std::move(call.command), std::move(call.args), call.webview, app);
  platform::Responder responder = std::move(call.responder);
  if (row->runs == RunsOn::ui_thread) {
    // Runs to its end before this function returns, so a slow body holds up the calling thread.
    Outcome outcome = row->ui_body(command);
    std::move(responder).respond(std::move(outcome));
    return true;
  }
  // Never awaited, cancelled or counted: the task answers when it is done. An exception
  // escaping the body is a panic, not a lost answer.
  const boost::asio::any_io_executor start_on =
      row->start_on ? row->start_on : boost::asio::any_io_executor(runtime().get_executor());
  // The task owns the command and the responder and has its own copy of the body, because this
  // function returns before the body is done. Without an executor in the row it runs on the shared
  // runtime.
  spawn(start_on,
        [body = row->task_body, command = std::move(command),
         responder = std::move(responder)]() mutable -> boost::asio::awaitable<void> {
          Outcome outcome = co_await body(command);
          std::move(responder).respond(std::move(outcome));
        });
  return true;
}

// The handler shares ownership of the table, which keeps the rows alive for as long as the handler
// exists.
platform::InvokeHandler make_ui_command_handler(std::shared_ptr<const CommandTable> table) {
  return [table = std::move(table)](platform::UiCall& call, const platform::AppHandle& app) {
    return handle_ui_command(*table, call, app);
  };
}

}  // namespace kav::app
