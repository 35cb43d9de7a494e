#include "stream/input/input_message.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <span>

#include "core/text/json.h"

namespace kav::stream {

namespace {

#define KAV_READ(var, expr)                         \
  auto var##_read = (expr);                         \
  if (!var##_read) return fail(var##_read.error()); \
  auto var = std::move(*var##_read)

Result<MouseMove> read_move(const json::RecordReader& r) {
  KAV_READ(monitor, r.required_u64(0));
  KAV_READ(x, r.required_f64(1));
  KAV_READ(y, r.required_f64(2));
  KAV_READ(seq, r.required_u64(3));
  return MouseMove{monitor, x, y, seq};
}

Result<MouseButton> read_button(const json::RecordReader& r) {
  KAV_READ(monitor, r.required_u64(0));
  KAV_READ(button, r.required_string(1));
  KAV_READ(action, r.required_string(2));
  KAV_READ(x, r.required_f64(3));
  KAV_READ(y, r.required_f64(4));
  KAV_READ(seq, r.required_u64(5));
  return MouseButton{monitor, std::move(button), std::move(action), x, y, seq};
}

Result<MouseWheel> read_wheel(const json::RecordReader& r) {
  KAV_READ(monitor, r.required_u64(0));
  KAV_READ(dx, r.required_i32(1));
  KAV_READ(dy, r.required_i32(2));
  KAV_READ(x, r.required_f64(3));
  KAV_READ(y, r.required_f64(4));
  KAV_READ(seq, r.required_u64(5));
  return MouseWheel{monitor, dx, dy, x, y, seq};
}

Result<KeyEvent> read_key(const json::RecordReader& r) {
  KAV_READ(action, r.required_string(0));
  KAV_READ(vk, r.required_u64(1));
  if (vk > std::numeric_limits<std::uint16_t>::max()) {
    return fail(fmt::format("\"{}\" is out of range", r.name(1)));
  }
  KAV_READ(code, r.required_string(2));
  KAV_READ(extended, r.required_bool(3));
  KAV_READ(shift, r.required_bool(4));
  KAV_READ(ctrl, r.required_bool(5));
  KAV_READ(alt, r.required_bool(6));
  KAV_READ(meta, r.required_bool(7));
  KAV_READ(seq, r.required_u64(8));
  return KeyEvent{std::move(action),
                  static_cast<std::uint16_t>(vk),
                  std::move(code),
                  extended,
                  shift,
                  ctrl,
                  alt,
                  meta,
                  seq};
}

#undef KAV_READ

template <class T>
Result<InputMessage> as_message(Result<T> read) {
  if (!read) return fail(read.error());
  return InputMessage(std::move(*read));
}

}  // namespace

Result<InputMessage> parse_input_message(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return fail(document.error());

  // The fields come from the object itself, or from the array after its first element.
  std::string type;
  json::Value fields;
  if (const json::Object* object = document->object()) {
    const std::string* found = nullptr;
    for (const auto& [name, value] : *object) {
      if (name != "type") continue;
      if (found != nullptr) return fail("repeated key \"type\"");
      found = value.string();
      if (found == nullptr) return fail("\"type\" must be a string");
    }
    if (found == nullptr) return fail("missing key \"type\"");
    type = *found;
    fields = std::move(*document);
  } else if (const json::Array* array = document->array()) {
    if (array->empty() || !array->front().is_string()) {
      return fail("an input message array must start with its type");
    }
    type = *array->front().string();
    fields.v = json::Array(array->begin() + 1, array->end());
  } else {
    return fail("an input message must be an object");
  }

  if (type == "release_all_keys") {
    auto r = json::RecordReader::open(fields, std::span<const std::string_view>());
    if (!r) return fail(r.error());
    return InputMessage(ReleaseAllKeys{});
  }
  if (type == "mouse_move") {
    auto r = json::RecordReader::open(fields, {"monitorIndex", "x", "y", "seq"});
    if (!r) return fail(r.error());
    return as_message(read_move(*r));
  }
  if (type == "mouse_button") {
    auto r =
        json::RecordReader::open(fields, {"monitorIndex", "button", "action", "x", "y", "seq"});
    if (!r) return fail(r.error());
    return as_message(read_button(*r));
  }
  if (type == "mouse_wheel") {
    auto r =
        json::RecordReader::open(fields, {"monitorIndex", "deltaX", "deltaY", "x", "y", "seq"});
    if (!r) return fail(r.error());
    return as_message(read_wheel(*r));
  }
  if (type == "key_event") {
    auto r = json::RecordReader::open(
        fields, {"action", "vkCode", "code", "extended", "shift", "ctrl", "alt", "meta", "seq"});
    if (!r) return fail(r.error());
    return as_message(read_key(*r));
  }
  // Not named: the log line that reports it must not quote what the viewer sent.
  return fail("unknown input message type");
}

}  // namespace kav::stream
