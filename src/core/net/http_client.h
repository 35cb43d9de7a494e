#pragma once

// A one-request HTTP(S) client. It sends exactly the target of the parsed URL (the path and
// query as the web's URL standard serialises them, so a signature over that path matches
// what goes on the wire), follows no redirect (a redirect would carry the request's
// credentials to wherever it points) and refuses header values with CR, LF or NUL before
// anything is sent.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/net/tls_context.h"

namespace kav::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method{};  // sent as given (an HTTP method token)
  std::string url{};     // absolute http or https URL
  Headers headers{};     // sent in this order, after Host
  std::optional<std::string> body{};
};

struct HttpResponse {
  unsigned status = 0;
  Headers headers;
  // The whole body, or the error that stopped reading it.
  Result<std::string> body;
};

struct HttpOptions {
  // One bound for the whole exchange: resolving, connecting, TLS, sending, the head and the
  // body. None by default.
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t body_limit = 16 * 1024 * 1024;
  // The roots an https server is checked against.
  tls::RootSet roots = tls::RootSet::builtin;
};

// The error text of an exchange that ran out of its time-out.
inline constexpr std::string_view timed_out_text = "the request timed out";

// Sends the request on a new connection and reads the response. Fails when the request
// cannot be sent or no response head arrives.
boost::asio::awaitable<Result<HttpResponse>> send_http_request(HttpRequest request,
                                                               HttpOptions options = {});

// Whether a text is an HTTP token (the form of methods and header names).
bool is_http_token(std::string_view text);

// Whether a text may be sent as a header value: no CR, LF or NUL.
bool is_safe_header_value(std::string_view text);

// Refuses a header whose name is not a token or whose value is not safe, naming it.
Status check_headers(const Headers& headers);

}  // namespace kav::net
