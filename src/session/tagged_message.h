#pragma once

// Data-channel messages tagged by "type": the parsed document and its tag. The record
// rules then apply to the whole message with "type" as its first field, so the array
// form is [type, fields...].

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/text/json.h"

namespace kav::session {

struct TaggedMessage {
  json::Value value;
  std::string type;
};

inline Result<TaggedMessage> read_tagged_message(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  std::string type;
  if (const json::Array* items = value->array()) {
    if (items->empty() || !items->front().is_string()) return fail("\"type\" must be a string");
    type = *items->front().string();
  } else {
    auto reader = json::RecordReader::open(*value, {"type"});
    if (!reader) return fail(reader.error());
    auto tag = reader->required_string(0);
    if (!tag) return fail(tag.error());
    type = std::move(*tag);
  }
  return TaggedMessage{std::move(*value), std::move(type)};
}

}  // namespace kav::session
