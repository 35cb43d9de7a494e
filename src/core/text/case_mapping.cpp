#include "core/text/case_mapping.h"

#include <unicode/ucasemap.h>

#include <limits>
#include <memory>

#include "core/text/unicode.h"

namespace kav::unicode {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

std::string to_lower_full(std::string_view text) {
  const std::string valid = decode_utf8_lossy(text);
  if (valid.empty() ||
      valid.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
    return valid;
  }
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language's special rules (Turkish dotless i and the like).
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return valid;
  // Lower-casing grows UTF-8 by at most half again; one retry covers any miscount.
  std::string out(valid.size() * 3 / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t length =
        ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                             static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return valid;
}

}  // namespace kav::unicode
