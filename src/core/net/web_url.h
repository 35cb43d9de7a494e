#pragma once

// URLs as browsers and the web's URL standard read them (not RFC 3986): the request
// target the HTTP clients send and the path that requests are signed with come from
// this one parser, so the two always agree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kav::url {

struct WebUrl {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); nullopt when the URL has
  // no authority. Empty for "file:///x".
  std::optional<std::string> host;
  // Absent when the URL names none or names the scheme's default port.
  std::optional<std::uint16_t> port;
  // The path segments, or the one opaque path text ("mailto:x" has the path "x").
  std::vector<std::string> path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  // The explicit port, else the scheme's default (0 for schemes without one).
  std::uint16_t port_or_default() const;
  // The path as serialised ("/a/b", "/" for an http URL without a path).
  std::string serialized_path() const;
  // The path, then "?" and the query when there is a query component (even an empty one).
  std::string path_and_query() const;
  // The host without the brackets of an IPv6 address, as a resolver takes it.
  std::string host_for_connect() const;
};

// Parses an absolute URL (there is no base URL). Fails for a text without a scheme, an
// invalid host or port, and the other failures of the standard's basic parser.
Result<WebUrl> parse(std::string_view input);

}  // namespace kav::url
