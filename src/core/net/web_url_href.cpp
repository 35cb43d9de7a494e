#include "core/net/web_url_href.h"

namespace kav::url {

std::string href(const WebUrl& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (!url.opaque_path && url.path.size() > 1 && url.path.front().empty()) {
    // Keeps "//" at the start of a host-less path from reading as an authority.
    out += "/.";
  }
  out += url.serialized_path();
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace kav::url
