#include "stream/call_signal_queue.h"

#include "core/text/json.h"

namespace kav::stream {

bool is_call_signal(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return false;
  const json::Object* object = value->object();
  if (object == nullptr) return false;
  // The reader of the original takes the last of two equal keys.
  const json::Value* type = nullptr;
  for (const auto& [name, member] : *object) {
    if (name == "type") type = &member;
  }
  if (type == nullptr) return false;
  const std::string* kind = type->string();
  return kind != nullptr && kind->size() >= 5 && kind->starts_with("call_");
}

}  // namespace kav::stream
