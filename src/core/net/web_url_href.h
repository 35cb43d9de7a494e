#pragma once

#include <string>

#include "core/net/web_url.h"

namespace kav::url {

// The URL's serialisation (what a browser's URL.href reads): the parser's normal form,
// with the host lower-cased, default ports dropped, dot segments resolved and "/" as the
// path of a special URL that names none.
std::string href(const WebUrl& url);

}  // namespace kav::url
