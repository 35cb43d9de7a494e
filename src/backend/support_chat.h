#pragma once

// The support conversation of this PC with its support organisation, read and written as
// signed device requests on the backend's support path. Nothing of it is kept or logged
// here: the UI holds the text and decides when to fetch.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/agent_state.h"
#include "backend/signing/signed_request.h"
#include "core/error.h"

namespace kav::backend {

inline constexpr std::string_view support_path = "/api/client/support";
inline constexpr std::size_t max_support_body = 2000;    // code points, after trimming
inline constexpr std::size_t max_support_contact = 120;  // code points, after trimming

inline constexpr std::string_view support_body_refused = "Write a message (up to 2000 characters).";
inline constexpr std::string_view support_too_many =
    "Too many messages today. Please wait for a reply.";

// The outgoing message: {"body":…} and "contact" only when a contact remains after
// trimming, cut to its first 120 characters. Refused when the trimmed body is empty or
// longer than 2000 characters.
Result<nlohmann::json> support_message_body(std::string_view body,
                                            const std::optional<std::string>& contact);

// The backend's answer as it came; an error text unchanged.
boost::asio::awaitable<Result<nlohmann::json>> support_messages(app::SharedAgentRuntime& runtime,
                                                                SignedRequestOptions options = {});

// The backend's answer as it came; a refused body, "Too many messages today…" for an
// answer of status 429, else "Could not send: {cause}".
boost::asio::awaitable<Result<nlohmann::json>> send_support_message(
    app::SharedAgentRuntime& runtime, std::string body, std::optional<std::string> contact,
    SignedRequestOptions options = {});

}  // namespace kav::backend
