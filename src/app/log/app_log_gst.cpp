#include "app/log/app_log_gst.h"

#include <exception>

#include "core/log.h"
#include "core/panic.h"

namespace kav::app {

namespace {

// What GStreamer reports at warning or error level for no fault: the SCTP association
// lost when the peer leaves (the end of every session the other side ends), and a peer's
// mDNS host candidate (".local", as browsers hide their addresses) that this PC cannot
// resolve. They are debug detail.
bool is_expected_record(std::string_view text) {
  if (text.find("SCTP_COMM_LOST") != std::string_view::npos) return true;
  if (text.find("SCTP association went into error state") != std::string_view::npos) return true;
  return text.starts_with("failed to resolve: ") && text.find(".local") != std::string_view::npos;
}

void write_record(GstDebugCategory* category, GstDebugLevel level, const gchar* /*file*/,
                  const gchar* /*function*/, gint /*line*/, GObject* /*object*/,
                  GstDebugMessage* message, gpointer /*user_data*/) noexcept {
  try {
    auto event_level = gst_level(level);
    if (!event_level) return;
    const gchar* raw = gst_debug_message_get(message);
    const std::string_view text(raw != nullptr ? raw : "");
    if (*event_level >= LogLevel::warn && is_expected_record(text)) event_level = LogLevel::debug;
    auto logger = log::get(gst_target(gst_debug_category_get_name(category)));
    if (!logger->should_log(*event_level)) return;
    logger->log(*event_level, text);
  } catch (...) {
    // No C++ exception may unwind through GStreamer.
    panic(describe_exception(std::current_exception()));
  }
}

}  // namespace

std::string gst_target(const char* category) {
  return std::string("gst::") + (category != nullptr ? category : "");
}

std::optional<LogLevel> gst_level(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR:
      return LogLevel::err;
    case GST_LEVEL_WARNING:
      return LogLevel::warn;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO:
      return LogLevel::debug;
    default:
      return std::nullopt;
  }
}

GstDebugLevel gst_threshold_for(LogLevel most_verbose) {
  switch (most_verbose) {
    case LogLevel::trace:
    case LogLevel::debug:
      return GST_LEVEL_INFO;
    case LogLevel::info:
    case LogLevel::warn:
      return GST_LEVEL_WARNING;
    case LogLevel::err:
    case LogLevel::critical:
      return GST_LEVEL_ERROR;
    default:
      return GST_LEVEL_NONE;
  }
}

void install_gst_log_bridge(LogLevel most_verbose) {
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(write_record, nullptr, nullptr);
  gst_debug_set_default_threshold(gst_threshold_for(most_verbose));
}

}  // namespace kav::app
