/*
 * Decides whether a shell command may run for a caller. The key is looked up in a table of grants,
 * and a grant counts when its context equals the caller's and one of its window or webview
 * patterns matches the caller's label. A denial that applies outranks every allowance, and a key
 * found in neither table is refused.
 */
#include "platform/webview/shell_acl.h"

#include <algorithm>

#include <fmt/format.h>

namespace kav::platform {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: the last "*" seen.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries after it: with "a*bc" on "abbc",
      // the c fails against the second b, so matching resumes at that b and succeeds.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool grant_applies(const CommandGrant& grant, const CallOrigin& origin) {
  if (grant.context != origin.context) return false;
  auto matches = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return glob_match(p, label); });
  };
  // One matching label is enough; a grant with both lists empty applies to nobody.
  return matches(grant.windows, origin.window_label) ||
         matches(grant.webviews, origin.webview_label);
}

bool any_applies(const CommandGrants& grants, std::string_view key, const CallOrigin& origin) {
  auto it = grants.find(std::string(key));
  if (it == grants.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const CommandGrant& g) { return grant_applies(g, origin); });
}

}  // namespace

bool is_command_allowed(const CommandGrants& allowed, const CommandGrants& denied,
                        std::string_view key, const CallOrigin& origin) {
  if (any_applies(denied, key, origin)) return false;
  return any_applies(allowed, key, origin);
}

std::string acl_refusal(std::string_view key) {
  return fmt::format("command {} not allowed by ACL", key);
}

}  // namespace kav::platform
