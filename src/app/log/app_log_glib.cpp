#include "app/log/app_log_glib.h"

#include <cstring>
#include <exception>

#include "core/log.h"
#include "core/panic.h"

namespace kav::app {

namespace {

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  if (field.length < 0) return std::string_view(text);
  return std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                              gpointer /*user_data*/) noexcept {
  try {
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
        domain = field_text(fields[i]);
      } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
        message = field_text(fields[i]);
      }
    }
    auto logger = log::get(glib_target(domain));
    logger->log(glib_level(flags), message);
  } catch (...) {
    // No C++ exception may unwind through GLib.
    panic(describe_exception(std::current_exception()));
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string glib_target(std::string_view domain) {
  if (domain.empty()) return "glib::none";
  return "glib::" + std::string(domain);
}

LogLevel glib_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return LogLevel::err;
  if (flags & G_LOG_LEVEL_WARNING) return LogLevel::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::info;
  return LogLevel::debug;
}

void install_glib_log_bridge() {
  g_log_set_writer_func(write_record, nullptr, nullptr);
}

}  // namespace kav::app
