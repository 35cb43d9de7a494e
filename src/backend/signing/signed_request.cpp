#include "backend/signing/signed_request.h"

#include <fmt/format.h>

#include "backend/signing/app_sign.h"
#include "core/net/http_client.h"
#include "core/net/http_status.h"
#include "core/text/json.h"
#include "core/text/unicode.h"

namespace kav::backend {

namespace {

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The answer of a success status: the body's value, null when there is none to read.
nlohmann::json success_value(const std::string& text) {
  if (text.empty()) return nullptr;
  auto value = json::parse(text);
  if (!value) return nullptr;
  return json::to_nlohmann(*value);
}

}  // namespace

bool is_clean_header_value(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

boost::asio::awaitable<std::optional<BackendCredentials>> read_backend_credentials(
    app::SharedAgentRuntime& runtime) {
  auto state = co_await runtime.lock();
  if (!state->config.device_token) co_return std::nullopt;
  co_return BackendCredentials{state->config.backend_url, *state->config.device_token};
}

boost::asio::awaitable<Result<nlohmann::json>> send_signed_request(
    app::SharedAgentRuntime& runtime, std::string method, std::string path,
    std::optional<nlohmann::json> body, SignedRequestOptions options) {
  auto credentials = co_await read_backend_credentials(runtime);
  if (!credentials) co_return fail(std::string(not_registered_text));
  if (!net::is_http_token(method)) co_return fail("invalid HTTP method");
  // The token comes from the backend: a line break in it would start a header of its own.
  if (!is_clean_header_value(credentials->device_token)) {
    co_return fail("invalid value for header x-device-token");
  }

  std::string url = credentials->backend_url;
  url += path;
  std::optional<std::string> body_text;
  if (body) body_text = json::dump_tree(*body);
  // The digest covers exactly the bytes that are sent.
  const auto signature =
      sign_app_request(method, signing_path(url), sha256_hex(body_text.value_or("")));

  net::HttpRequest request{.method = std::move(method), .url = std::move(url)};
  request.headers.emplace_back("x-device-token", std::move(credentials->device_token));
  for (auto& header : signature_headers(signature)) request.headers.push_back(std::move(header));
  if (body_text) request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body_text);

  auto response = co_await net::send_http_request(std::move(request), {.timeout = options.timeout});
  if (!response) {
    if (response.error().text() == net::timed_out_text) {
      co_return fail(
          fmt::format("{} after {}", net::timed_out_text, duration_text(options.timeout)));
    }
    co_return fail(response.error().text());
  }
  // A body that could not be read in time, or at all, is an empty one.
  const std::string text = unicode::decode_utf8_lossy(response->body.value_or(std::string()));
  if (response->status >= 200 && response->status <= 299) co_return success_value(text);
  co_return fail(fmt::format("{}: {}", net::status_text(response->status),
                             unicode::cut_code_points(text, error_body_code_points)));
}

}  // namespace kav::backend
