#include "rtc/ice_server_uri.h"

#include <fmt/format.h>

namespace kav::rtc {

namespace {

struct ParsedUrl {
  std::string scheme;  // "stun", "turn", "turns" (lower case)
  std::string host;    // as written, IPv6 in brackets
  std::string port;
  std::string query;  // without "?"
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "scheme:host[:port][?query]", also with "//" after the scheme.
std::optional<ParsedUrl> parse(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ParsedUrl parsed;
  parsed.scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    parsed.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // User information in the URL itself is not ours to pass on.
  if (rest.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty() || host.find('/') != std::string_view::npos) return std::nullopt;
  if (!port.empty() && !all_digits(port)) return std::nullopt;
  parsed.host = std::string(host);
  parsed.port = port.empty() ? (parsed.scheme == "turns" ? "5349" : "3478") : std::string(port);
  return parsed;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string redacted_url(std::string_view url) {
  std::string_view head = url.substr(0, url.find_first_of("?@"));
  if (url.find('@') != std::string_view::npos) {
    // "turn:user:pass@host": keep only the scheme.
    return std::string(url.substr(0, url.find(':'))) + ":(hidden)";
  }
  return std::string(head);
}

WebrtcbinIceServers to_webrtcbin_ice_servers(const std::vector<IceServer>& servers) {
  WebrtcbinIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      const auto parsed = parse(url);
      if (!parsed) {
        out.skipped.push_back(redacted_url(url));
        continue;
      }
      if (parsed->scheme == "stun") {
        // webrtcbin takes one STUN server.
        if (out.stun) {
          out.skipped.push_back(redacted_url(url));
        } else {
          out.stun = fmt::format("stun://{}:{}", parsed->host, parsed->port);
        }
      } else if (parsed->scheme == "turn" || parsed->scheme == "turns") {
        std::string uri =
            fmt::format("{}://{}:{}@{}:{}", parsed->scheme, percent_encode(server.username),
                        percent_encode(server.credential), parsed->host, parsed->port);
        if (!parsed->query.empty()) uri += "?" + parsed->query;
        out.turn.push_back(std::move(uri));
      } else {
        out.skipped.push_back(redacted_url(url));
      }
    }
  }
  return out;
}

}  // namespace kav::rtc
