/*
 * Builds error texts: an OS code becomes its strerror text with the number, and long_form walks
 * the causes from the outermost inwards, joined by colons.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace kav {

Error Error::os(int code) {
  return Error(fmt::format("{} (os error {})", std::strerror(code), code));
}

Error Error::os(std::string_view what, int code) {
  return Error(fmt::format("{}: {} (os error {})", what, std::strerror(code), code));
}

Error Error::last_os() { return os(errno); }

std::string Error::long_form() const {
  std::string out = text_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->text_;
  }
  return out;
}

}  // namespace kav
