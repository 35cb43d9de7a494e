#pragma once

// ICE servers as the web UI and the backend hand them over, and their conversion into
// the ICE servers of our WebRTC layer.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text/json.h"
#include "rtc/peer_connection.h"

namespace kav::peer {

struct IceServerConfig {
  json::Value urls;  // any JSON value; see to_rtc_ice_server
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// One record: an object with "urls" (required, any value), "username" and "credential"
// (a string or null, optional), or an array of exactly those three values.
Result<IceServerConfig> read_ice_server_config(const json::Value& value);

// An array of records; the first unreadable element makes the whole list unreadable.
Result<std::vector<IceServerConfig>> read_ice_servers(const json::Value& value);

// A string `urls` gives that one URL, an array its string elements in order, anything
// else none; a missing username or credential becomes the empty text.
rtc::IceServer to_rtc_ice_server(const IceServerConfig& config);
std::vector<rtc::IceServer> to_rtc_ice_servers(const std::vector<IceServerConfig>& configs);

}  // namespace kav::peer
