#pragma once

// Short texts translated by an outside machine-translation service: one GET of
// {base}/get?q={text}&langpair={from}|{to}; the reply is {"responseData":{"translatedText":..},
// "responseStatus":..}. Nothing is kept and nothing is logged (the text is the user's).

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "build_info.h"
#include "core/error.h"
#include "core/net/tls_context.h"

namespace kav::toolbox {

struct TranslationSettings {
  std::string base_url = build::translate_url;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// The answer: the translation, or `text` itself when it is blank (nothing is sent).
boost::asio::awaitable<Result<std::string>> translate_text(std::string text, std::string from,
                                                           std::string to,
                                                           TranslationSettings settings = {});

// The application/x-www-form-urlencoded form of one value: A-Z a-z 0-9 * - . _ kept, a blank
// as "+", every other byte as %XX.
std::string form_urlencode(std::string_view value);

// A language code: 1 to 8 ASCII letters, digits or "-".
bool is_language_code(std::string_view code);

// The reply body's verdict: the translated text, or the error text of a failed call.
Result<std::string> read_translation_reply(std::string_view body);

}  // namespace kav::toolbox
