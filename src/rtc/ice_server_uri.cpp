#include "rtc/ice_server_uri.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/ip/address_v6.hpp>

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

bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// A host webrtcbin reads as we mean it: a name of letters, digits, '-' and '.', or an IPv6
// literal in brackets (without a zone). Anything else (a ':' outside brackets, '#', '%',
// blanks, control or non-ASCII bytes) makes it read another host, or none.
bool valid_host(std::string_view host) {
  if (host.starts_with("[")) {
    if (host.size() < 3 || !host.ends_with("]")) return false;
    const std::string literal(host.substr(1, host.size() - 2));
    for (char c : literal) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    boost::system::error_code error;
    (void)boost::asio::ip::make_address_v6(literal, error);
    return !error;
  }
  return !host.empty() && std::all_of(host.begin(), host.end(), is_name_byte);
}

// 1 to 65535, digits only.
std::optional<unsigned> read_port(std::string_view text) {
  unsigned port = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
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
      if (port.empty()) return std::nullopt;
    }
  } else if (const auto c = rest.find(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!valid_host(host)) return std::nullopt;
  unsigned number = parsed.scheme == "turns" ? 5349 : 3478;
  if (!port.empty()) {
    const auto read = read_port(port);
    if (!read) return std::nullopt;
    number = *read;
  }
  parsed.host = std::string(host);
  parsed.port = std::to_string(number);
  return parsed;
}

// The only query webrtcbin takes on a TURN URL; with any other it drops the server.
bool valid_turn_query(std::string_view query) {
  return query.empty() || query == "transport=udp" || query == "transport=tcp";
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
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url.substr(0, url.find('?')));
  // User information ("turn:user:pass@host", or without the scheme "user:pass@host"):
  // nothing before the '@' is written but a scheme we know.
  std::string out;
  if (const auto colon = url.find(':'); colon < at) {
    const std::string scheme = ascii_lower(url.substr(0, colon));
    if (scheme == "stun" || scheme == "stuns" || scheme == "turn" || scheme == "turns") {
      out = scheme + ":";
    }
  }
  const std::string_view after = url.substr(at + 1);
  return out + std::string(after.substr(0, after.find('?')));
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
      } else if ((parsed->scheme == "turn" || parsed->scheme == "turns") &&
                 valid_turn_query(parsed->query)) {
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
