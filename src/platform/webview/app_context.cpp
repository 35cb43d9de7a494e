/*
 * Reads semantic versions strictly and writes them back. Parsing cuts the build metadata and then
 * the pre-release off the end, checks each as dotted identifiers, and takes what remains as
 * exactly three numbers. Since leading zeros are refused in those numbers, an accepted text comes
 * out of text() unchanged.
 */
#include "platform/webview/app_context.h"

#include <charconv>

namespace kav::platform {

std::string SemanticVersion::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros when
// `numeric_rule` is set (pre-release), any form otherwise (build metadata).
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing dot gets one more round: for "rc." start
  // becomes 3, the part is empty and the text is refused.
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
      all_digits = all_digits && c >= '0' && c <= '9';
    }
    // Under the rule "rc.01" fails, while "rc.0" and "rc.0a" pass: a single zero is allowed, and a
    // letter makes the part non-numeric.
    if (numeric_rule && all_digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Only digits get this far, so what can still fail is the range: 18446744073709551616, one above
  // the 64-bit maximum, is refused instead of wrapping.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  auto bad = [&] { return fail("invalid semantic version \"" + std::string(text) + "\""); };
  SemanticVersion v;
  std::string_view rest = text;
  // The plus sign must be handled before the hyphen, because build metadata may contain hyphens:
  // "1.2.3+a-b" has the build "a-b" and no pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(rest.substr(plus + 1), false)) return bad();
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // The first hyphen splits, so later ones stay in the pre-release: "1.0.0-rc-1" gives "rc-1".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(rest.substr(dash + 1), true)) return bad();
    v.pre_release = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  std::size_t d1 = rest.find('.');
  if (d1 == std::string_view::npos) return bad();
  std::size_t d2 = rest.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  if (!parse_number(rest.substr(0, d1), v.major) ||
      !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(rest.substr(d2 + 1), v.patch)) {
    return bad();
  }
  return v;
}

}  // namespace kav::platform
