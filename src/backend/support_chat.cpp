#include "backend/support_chat.h"

#include <fmt/format.h>

#include "core/text/unicode.h"

namespace kav::backend {

// The length is counted in code points after trimming, so " é " counts as 1 and a blank text as 0,
// which is refused. A contact that is too long is cut instead, and a blank one is left out.
Result<nlohmann::json> support_message_body(std::string_view body,
                                            const std::optional<std::string>& contact) {
  const std::string_view trimmed = unicode::trim_white_space(body);
  const std::size_t length = unicode::count_code_points(trimmed);
  if (length == 0 || length > max_support_body) return fail(std::string(support_body_refused));
  nlohmann::json message = nlohmann::json::object();
  message["body"] = std::string(trimmed);
  if (contact) {
    const std::string_view given = unicode::trim_white_space(*contact);
    if (!given.empty())
      message["contact"] = std::string(unicode::cut_code_points(given, max_support_contact));
  }
  return message;
}

boost::asio::awaitable<Result<nlohmann::json>> support_messages(app::SharedAgentRuntime& runtime,
                                                                SignedRequestOptions options) {
  co_return co_await send_signed_request(runtime, "GET", std::string(support_path), std::nullopt,
                                         options);
}

boost::asio::awaitable<Result<nlohmann::json>> send_support_message(
    app::SharedAgentRuntime& runtime, std::string body, std::optional<std::string> contact,
    SignedRequestOptions options) {
  auto message = support_message_body(body, contact);
  if (!message) co_return fail(message.error());
  auto answer =
      co_await send_signed_request(runtime, "POST", std::string(support_path), *message, options);
  if (answer) co_return answer;
  const std::string& cause = answer.error().text();
  // Relies on send_signed_request starting its error text with the status code, as in "429 Too
  // Many Requests: slow down".
  if (cause.starts_with("429")) co_return fail(std::string(support_too_many));
  co_return fail(fmt::format("Could not send: {}", cause));
}

}  // namespace kav::backend
