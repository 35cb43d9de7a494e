#pragma once

// The records that the backend's messages carry, read by the strict record rules: unknown
// keys ignored; a missing required key, a repeated key or a value of the wrong kind refuse
// the whole record; a record may also come as an array of its values in field order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_records.h"
#include "core/error.h"
#include "core/text/json.h"

namespace kav::backend {

// The records of a connection request live beside the shared state that keeps them.
using RequestedPermissions = app::RequestedPermissions;
using ConnectionRequestPayload = app::ConnectionRequestPayload;

// The value of "sdp" in webrtc:answer. `type` is one of offer, pranswer, answer, rollback,
// Unspecified.
struct RtcSessionDescription {
  std::string type;
  std::string sdp;
  bool operator==(const RtcSessionDescription&) const = default;
};

// The value of "candidate" in webrtc:ice_candidate.
struct RtcIceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_m_line_index;
  std::optional<std::string> username_fragment;
  bool operator==(const RtcIceCandidateInit&) const = default;
};

// The body of a successful device registration.
struct RegisterDeviceResponse {
  std::string device_id;
  std::string kav_id;
  std::string device_token;  // a secret: never logged
  bool operator==(const RegisterDeviceResponse&) const = default;
};

Result<ConnectionRequestPayload> read_connection_request(const json::Value& value);
Result<RequestedPermissions> read_requested_permissions(const json::Value& value);
Result<RtcSessionDescription> read_session_description(const json::Value& value);
Result<RtcIceCandidateInit> read_ice_candidate(const json::Value& value);
// From the response body's text: white space may follow the value, nothing else.
Result<RegisterDeviceResponse> read_register_device_response(std::string_view text);

}  // namespace kav::backend
