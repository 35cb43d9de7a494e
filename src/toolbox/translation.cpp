#include "toolbox/translation.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/net/http_client.h"
#include "core/text/json.h"
#include "core/text/unicode.h"

namespace kav::toolbox {

namespace {

// Counted in characters, not bytes, so 500 two-byte letters still fit.
constexpr std::size_t max_text_scalars = 500;

std::size_t scalar_count(std::string_view utf8) {
  // Valid UTF-8 (the dispatcher hands over JSON strings): count the lead bytes.
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx and are skipped: "ü" is C3 BC and counts once.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The status may come as a number or as text. Any other JSON type counts as failure.
bool is_success_status(const json::Value& status) {
  if (const auto* number = std::get_if<std::uint64_t>(&status.v)) return *number == 200;
  if (const auto* text = status.string()) return *text == "200";
  return false;
}

}  // namespace

std::string form_urlencode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that bytes from 0x80 up format as two hex digits: C3 becomes "%C3".
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool is_language_code(std::string_view code) {
  // The empty check is needed because all_of is true for an empty range.
  return !code.empty() && code.size() <= 8 && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<std::string> read_translation_reply(std::string_view body) {
  auto unreadable = [](const Error& error) {
    return fail(fmt::format("translation failed ({})", error.long_form()));
  };
  auto value = json::parse(body);
  if (!value) return unreadable(value.error());
  // The numbers passed to required below are positions in this list of keys.
  auto reply = json::RecordReader::open(*value, {"responseData", "responseStatus"});
  if (!reply) return unreadable(reply.error());
  auto data_value = reply->required(0);
  if (!data_value) return unreadable(data_value.error());
  auto status = reply->required(1);
  if (!status) return unreadable(status.error());
  auto data = json::RecordReader::open(**data_value, {"translatedText"});
  if (!data) return unreadable(data.error());
  // Read before the status is judged, because a failed call carries its message in the same field.
  auto translated = data->required_string(0);
  if (!translated) return unreadable(translated.error());
  if (is_success_status(**status)) return std::move(*translated);
  return fail(fmt::format("translation service: {}", *translated));
}

boost::asio::awaitable<Result<std::string>> translate_text(std::string text, std::string from,
                                                           std::string to,
                                                           TranslationSettings settings) {
  // Comes before the blank check, so blank text with a bad code is still an error.
  if (!is_language_code(from) || !is_language_code(to) || scalar_count(text) > max_text_scalars) {
    co_return fail("invalid request");
  }
  if (unicode::trim_white_space(text).empty()) co_return text;

  std::string base = settings.base_url;
  while (base.ends_with('/')) base.pop_back();
  net::HttpRequest request;
  request.method = "GET";
  // The pair is encoded as a whole, which turns its "|" into "%7C".
  request.url =
      base + "/get?q=" + form_urlencode(text) + "&langpair=" + form_urlencode(from + "|" + to);
  auto response =
      co_await net::send_http_request(std::move(request), {.timeout = settings.timeout});
  if (!response) {
    co_return fail(
        fmt::format("cannot reach the translation service ({})", response.error().long_form()));
  }
  // Here an answer arrived but its body could not be read. The HTTP status is not consulted.
  if (!response->body) {
    co_return fail(fmt::format("translation failed ({})", response->body.error().long_form()));
  }
  co_return read_translation_reply(*response->body);
}

}  // namespace kav::toolbox
