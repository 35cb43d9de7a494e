#pragma once

// Calls of the backend's REST interface as the registered device: the device token in its
// header and the application signature over exactly what goes on the wire. One attempt on
// a connection of its own, bounded as a whole; no redirect is followed (it would carry the
// token elsewhere), nothing is logged and nothing in the agent's state changes, whatever
// the backend answers.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/agent_state.h"
#include "core/error.h"
#include "core/settings.h"

namespace kav::backend {

// How much of a backend's error answer goes into an error text (and so the status and the
// log): a web server's HTML error page would fill them otherwise.
inline constexpr std::size_t error_body_code_points = 300;

// The pair copied out of the configuration; present only while it holds a device token.
struct BackendCredentials {
  std::string backend_url;
  std::string device_token;  // a secret: never logged
};

boost::asio::awaitable<std::optional<BackendCredentials>> read_backend_credentials(
    app::SharedAgentRuntime& runtime);

struct SignedRequestOptions {
  std::chrono::milliseconds timeout = Durations{}.signed_request_timeout;
};

inline constexpr std::string_view not_registered_text = "not registered yet";

// `method` goes on the wire as given and is signed upper-cased; the URL is the backend URL
// immediately followed by `path`. A success status answers the body's JSON value, or null
// when the body is empty, unreadable or not JSON. Any other status fails with "{code}
// {phrase}: {the body's first 300 characters}"; every other failure has a text of its own.
boost::asio::awaitable<Result<nlohmann::json>> send_signed_request(
    app::SharedAgentRuntime& runtime, std::string method, std::string path,
    std::optional<nlohmann::json> body, SignedRequestOptions options = {});

// Whether a text may travel as a header value: no control character but the horizontal tab.
bool is_clean_header_value(std::string_view text);

}  // namespace kav::backend
