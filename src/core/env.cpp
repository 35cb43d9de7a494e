#include "core/env.h"

#include <cstdlib>

#include "core/text/unicode.h"

namespace kav::env {

std::optional<std::string> raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> unicode(const char* name) {
  auto value = raw(name);
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> non_blank(const char* name) {
  auto value = unicode(name);
  if (!value || unicode::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace kav::env
