#include "session/clipboard/clipboard_messages.h"

#include <chrono>

#include <fmt/format.h>

#include "core/text/json.h"
#include "session/tagged_message.h"

namespace kav::session {

Result<ClipboardMessage> read_clipboard_message(std::string_view text) {
  auto tagged = read_tagged_message(text);
  if (!tagged) return fail(tagged.error());
  if (tagged->type == "clipboard_toggle") {
    auto reader = json::RecordReader::open(tagged->value, {"type", "enabled"});
    if (!reader) return fail(reader.error());
    auto enabled = reader->required_bool(1);
    if (!enabled) return fail(enabled.error());
    return ClipboardToggle{*enabled};
  }
  if (tagged->type == "clipboard_text") {
    auto reader = json::RecordReader::open(tagged->value, {"type", "text", "timestamp"});
    if (!reader) return fail(reader.error());
    auto body = reader->required_string(1);
    if (!body) return fail(body.error());
    auto timestamp = reader->required_u64(2);
    if (!timestamp) return fail(timestamp.error());
    return ClipboardText{std::move(*body), *timestamp};
  }
  return fail(fmt::format("unknown message type \"{}\"", tagged->type));
}

std::string write_clipboard_message(const ClipboardMessage& message) {
  json::Writer out;
  out.begin_object();
  if (const auto* toggle = std::get_if<ClipboardToggle>(&message)) {
    out.key("type").string("clipboard_toggle");
    out.key("enabled").boolean(toggle->enabled);
  } else {
    const auto& text = std::get<ClipboardText>(message);
    out.key("type").string("clipboard_text");
    out.key("text").string(text.text);
    out.key("timestamp").u64(text.timestamp);
  }
  out.end_object();
  return out.take();
}

std::uint64_t clipboard_timestamp_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kav::session
