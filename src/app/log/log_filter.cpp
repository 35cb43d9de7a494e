/*
 * Decides which log events pass, by target and level. Text from the environment is split into
 * directives, each a target prefix with a level; when there is no text or it is refused, a
 * built-in list takes its place. A lookup walks the directives and takes the level of the longest
 * target that covers the event's, while a second query finds the most verbose level at or below a
 * prefix. Both rely on the levels being ordered from trace up to off.
 */
#include "app/log/log_filter.h"

#include <algorithm>
#include <array>

#include "core/env.h"

namespace kav::app {

namespace {

// A target covers itself and whatever lies below it in whole segments: gst::dtls covers
// gst::dtls::x but not gst::dtlsenc. An empty directive target covers everything.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size()).starts_with("::");
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Path segments joined by "::"; a segment is any run of characters other than
// blanks, ':', '=' and ','.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  while (true) {
    size_t sep = t.find("::");
    std::string_view segment = t.substr(0, sep);
    // Catches a separator at either end: "a::" leaves an empty segment after its "::". A lone
    // colon, as in "a:b", stays inside a segment and fails in the loop below.
    if (segment.empty()) return false;
    for (char c : segment) {
      if (c == ':' || c == '=' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')
        return false;
    }
    if (sep == std::string_view::npos) return true;
    t.remove_prefix(sep + 2);
  }
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Just `a` is folded to lower case, so `b` must be lower case already, as the names in
// parse_log_level are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

// The platform components of our stack, by the targets their bridged records carry
// (GStreamer debug categories as "gst::<category>", GLib log domains as
// "glib::<domain>"). Category names are those that GStreamer 1.22's WebRTC plugins
// and libnice register; GTK logs under the domains Gtk and Gdk, while WebKitGTK
// logs without a domain ("glib::none").
constexpr std::string_view kWebRtcCore[] = {"gst::webrtcbin",
                                            "gst::webrtctransportsendbin",
                                            "gst::webrtctransportreceivebin",
                                            "gst::webrtctransportstream",
                                            "gst::webrtcstats",
                                            "gst::webrtcsessiondescription",
                                            "gst::webrtcrtptransceiver"};
// A target may stand in more than one group: gst::webrtcnice is also under mDNS and glib::libnice
// under TURN. The default filter then holds it twice, both times at warn, which changes nothing.
constexpr std::string_view kIce[] = {
    "gst::webrtcice",  "gst::webrtcicestream",  "gst::webrtcicetransport",
    "gst::webrtcnice", "gst::webrtcnicestream", "gst::webrtcnicetransport",
    "gst::nicesrc",    "gst::nicesink",         "glib::libnice"};
constexpr std::string_view kSctp[] = {"gst::webrtcsctptransport",
                                      "gst::webrtcdatachannel",
                                      "gst::sctpenc",
                                      "gst::sctpdec",
                                      "gst::sctpassociation",
                                      "gst::sctplib"};
constexpr std::string_view kDtls[] = {
    "gst::webrtcdtlstransport", "gst::dtlstransport", "gst::dtlsagent", "gst::dtlscertificate",
    "gst::dtlsconnection",      "gst::dtlsenc",       "gst::dtlsdec",   "gst::dtlssrtpenc",
    "gst::dtlssrtpdec",         "gst::dtlssrtpdemux"};
constexpr std::string_view kSrtp[] = {"gst::srtpenc", "gst::srtpdec"};
// Remote ".local" candidates are resolved inside the webrtcnice ICE layer.
constexpr std::string_view kMdns[] = {"gst::webrtcnice"};
// The TURN client is libnice's own, which logs under its GLib domain.
constexpr std::string_view kTurn[] = {"glib::libnice"};
// Our own shell layer logs under kav_shell::* (platform/webview/shell_log.h).
constexpr std::string_view kWindow[] = {"glib::Gtk", "glib::Gdk", "kav_shell::window",
                                        "kav_shell::image"};
constexpr std::string_view kWebView[] = {"glib::none", "kav_shell::webview", "kav_shell::protocol"};

constexpr std::array<PlatformLogGroup, 9> kPlatformGroups = {{
    {"WebRTC core", kWebRtcCore},
    {"ICE", kIce},
    {"SCTP", kSctp},
    {"DTLS", kDtls},
    {"SRTP", kSrtp},
    {"mDNS", kMdns},
    {"TURN", kTurn},
    {"window layer", kWindow},
    {"web-view layer", kWebView},
}};

}  // namespace

LogFilter::LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

LogLevel LogFilter::threshold(std::string_view target) const {
  LogLevel level = LogLevel::off;
  size_t best = 0;
  bool found = false;
  for (const Directive& d : directives_) {
    if (!covers(d.target, target)) continue;
    // The longest covering target wins, and >= lets the later of two equal ones win. With
    // "info,gst=warn,gst::kavtest=trace", gst::kavtest gets trace, gst::other gets warn and the
    // rest info. A target that nothing covers stays off.
    if (!found || d.target.size() >= best) {
      found = true;
      best = d.target.size();
      level = d.level;
    }
  }
  return level;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  LogLevel t = threshold(target);
  // off needs its own test: it is the highest level, so the comparison alone would still pass an
  // event that carries off.
  return t != LogLevel::off && level >= t;
}

LogLevel LogFilter::most_verbose_under(std::string_view prefix) const {
  // Starts from what the prefix itself gets and lowers that for each more verbose directive below
  // it: with "info,gst::kavtest=trace", the prefix gst starts at info and ends at trace.
  LogLevel level = threshold(prefix);
  for (const Directive& d : directives_) {
    if (d.target.size() > prefix.size() && covers(prefix, d.target))
      level = std::min(level, d.level);
  }
  return level;
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LogLevel>, 6> kNames = {{
      {"trace", LogLevel::trace},
      {"debug", LogLevel::debug},
      {"info", LogLevel::info},
      {"warn", LogLevel::warn},
      {"error", LogLevel::err},
      {"off", LogLevel::off},
  }};
  for (const auto& [name, level] : kNames) {
    if (equals_ignoring_case(text, name)) return level;
  }
  return std::nullopt;
}

// One bad item refuses the whole text, so no half-read filter is ever used. Empty items are
// skipped: "warn,,a=debug" gives two directives, while a text of blanks and commas gives none and
// is refused as well.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
  std::vector<LogFilter::Directive> directives;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = trim_blanks(text.substr(0, comma));
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string_view target;
      std::string_view level_text = item;
      // Without "=" the item is a level for all targets, so a bare target name is refused as an
      // unknown level. "=info" is refused too, because its target is empty.
      if (eq != std::string_view::npos) {
        target = trim_blanks(item.substr(0, eq));
        level_text = trim_blanks(item.substr(eq + 1));
        if (!valid_target(target)) return std::nullopt;
      }
      auto level = parse_log_level(level_text);
      if (!level) return std::nullopt;
      directives.push_back({std::string(target), *level});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (directives.empty()) return std::nullopt;
  return LogFilter(std::move(directives));
}

std::span<const PlatformLogGroup> platform_log_groups() {
  return kPlatformGroups;
}

LogFilter default_log_filter() {
  // The empty target is the shortest possible, so the platform targets added below win over it for
  // their own records.
  std::vector<LogFilter::Directive> directives{{"", LogLevel::info}};
  for (const PlatformLogGroup& group : kPlatformGroups) {
    for (std::string_view target : group.targets) {
      directives.push_back({std::string(target), LogLevel::warn});
    }
  }
  return LogFilter(std::move(directives));
}

LogFilter log_filter_from_env() {
  if (auto value = env::raw(kLogFilterVariable)) {
    if (auto filter = parse_log_filter(*value)) return *std::move(filter);
  }
  return default_log_filter();
}

}  // namespace kav::app
