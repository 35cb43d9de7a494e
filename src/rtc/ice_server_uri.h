#pragma once

// ICE servers in the form webrtcbin takes them: one STUN server as "stun://host:port"
// and any number of TURN servers as "turn(s)://user:password@host:port?transport=...",
// with the user name and the password percent-encoded.
//
// A URL is used only when webrtcbin reads the host and port we read: the host a name of
// letters, digits, '-' and '.', or an IPv6 literal in brackets; the port 1 to 65535; a TURN
// URL's query nothing or transport=udp or tcp. Any other URL is skipped (and logged as such),
// rather than lost in webrtcbin without a word or taken for another server.

#include <optional>
#include <string>
#include <vector>

#include "rtc/peer_connection.h"

namespace kav::rtc {

struct WebrtcbinIceServers {
  std::optional<std::string> stun;
  std::vector<std::string> turn;  // carry credentials: never log them
  // URLs that were not used, for the log: scheme, host and port only.
  std::vector<std::string> skipped;
};

WebrtcbinIceServers to_webrtcbin_ice_servers(const std::vector<IceServer>& servers);

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode(std::string_view text);

// "turn:host:port" for log lines: without the query, and without user information (of
// what stands before an '@' only a scheme we know is kept).
std::string redacted_url(std::string_view url);

}  // namespace kav::rtc
