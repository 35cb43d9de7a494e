#include "backend/signaling/signaling_payloads.h"

#include <array>

#include <fmt/format.h>

namespace kav::backend {
namespace {

Result<json::RecordReader> open_record(const json::Value& value,
                                       std::initializer_list<std::string_view> fields,
                                       std::string_view type_name) {
  if (!value.is_object() && !value.is_array()) {
    return fail(fmt::format("invalid type: expected {}", type_name));
  }
  return json::RecordReader::open(value, fields);
}

#define KAV_TRY(var, expr)                              \
  auto var##_result = (expr);                           \
  if (!var##_result) return fail(var##_result.error()); \
  auto var = std::move(*var##_result)

}  // namespace

Result<RequestedPermissions> read_requested_permissions(const json::Value& value) {
  KAV_TRY(r, open_record(value, {"remoteControl", "clipboard", "fileTransfer"},
                         "struct RequestedPermissions"));
  KAV_TRY(remote_control, r.required_bool(0));
  KAV_TRY(clipboard, r.required_bool(1));
  KAV_TRY(file_transfer, r.required_bool(2));
  return RequestedPermissions{remote_control, clipboard, file_transfer};
}

Result<ConnectionRequestPayload> read_connection_request(const json::Value& value) {
  KAV_TRY(r, open_record(value,
                         {"sessionId", "sessionToken", "agentId", "agentName", "agentEmail",
                          "organizationName", "reason", "expiresAt", "requestedPermissions"},
                         "struct ConnectionRequestPayload"));
  ConnectionRequestPayload out;
  std::array<std::string*, 6> texts = {&out.session_id, &out.session_token, &out.agent_id,
                                       &out.agent_name, &out.agent_email,   &out.organization_name};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    KAV_TRY(text, r.required_string(i));
    *texts[i] = std::move(text);
  }
  KAV_TRY(reason, r.optional_string(6));
  out.reason = std::move(reason);
  KAV_TRY(expires_at, r.required_string(7));
  out.expires_at = std::move(expires_at);
  KAV_TRY(permissions_value, r.required(8));
  KAV_TRY(permissions, read_requested_permissions(*permissions_value));
  out.requested_permissions = permissions;
  return out;
}

Result<RtcSessionDescription> read_session_description(const json::Value& value) {
  KAV_TRY(r, open_record(value, {"type", "sdp"}, "struct RTCSessionDescription"));
  KAV_TRY(type_value, r.required(0));
  std::string type;
  if (const auto* text = type_value->string()) {
    type = *text;
  } else if (const auto* object = type_value->object();
             object != nullptr && object->size() == 1 && object->front().second.is_null()) {
    type = object->front().first;  // the form {"answer": null}
  } else {
    return fail("\"type\" must be a text");
  }
  if (type != "offer" && type != "pranswer" && type != "answer" && type != "rollback" &&
      type != "Unspecified") {
    return fail(fmt::format("unknown variant `{}`", type));
  }
  KAV_TRY(sdp, r.required_string(1));
  return RtcSessionDescription{std::move(type), std::move(sdp)};
}

Result<RtcIceCandidateInit> read_ice_candidate(const json::Value& value) {
  KAV_TRY(r, open_record(value, {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"},
                         "struct RTCIceCandidateInit"));
  RtcIceCandidateInit out;
  KAV_TRY(candidate, r.required_string(0));
  out.candidate = std::move(candidate);
  KAV_TRY(mid, r.optional_string(1));
  out.sdp_mid = std::move(mid);
  const json::Value* index = r.field(2);
  if (index != nullptr && !index->is_null()) {
    // Signed and unsigned integers in range; "-0" reads as the signed 0.
    std::optional<std::int64_t> number;
    if (const auto* u = std::get_if<std::uint64_t>(&index->v)) {
      if (*u <= 65535) number = static_cast<std::int64_t>(*u);
    } else if (const auto* i = std::get_if<std::int64_t>(&index->v)) {
      number = *i;
    }
    if (!number || *number < 0 || *number > 65535) {
      return fail("\"sdpMLineIndex\" must be an integer from 0 to 65535");
    }
    out.sdp_m_line_index = static_cast<std::uint16_t>(*number);
  }
  KAV_TRY(fragment, r.optional_string(3));
  out.username_fragment = std::move(fragment);
  return out;
}

Result<RegisterDeviceResponse> read_register_device_response(std::string_view text) {
  KAV_TRY(value, json::parse(text));
  KAV_TRY(
      r, open_record(value, {"deviceId", "kavId", "deviceToken"}, "struct RegisterDeviceResponse"));
  KAV_TRY(device_id, r.required_string(0));
  KAV_TRY(kav_id, r.required_string(1));
  KAV_TRY(device_token, r.required_string(2));
  return RegisterDeviceResponse{std::move(device_id), std::move(kav_id), std::move(device_token)};
}

}  // namespace kav::backend
