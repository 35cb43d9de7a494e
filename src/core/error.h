#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kav {

// An error value: a human-readable text and an optional chain of causes.
// The short form is the text alone; the long form reads "text: cause: cause".
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "{strerror text} (os error {code})", the form in which OS errors are shown.
  static Error os(int code);
  // The OS error with what failed in front: "{what}: {strerror} (os error {code})".
  static Error os(std::string_view what, int code);
  // The current errno as an OS error.
  static Error last_os();

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  std::string long_form() const;

  // A new error with this one as its cause.
  Error wrap(std::string text) const& { return Error(std::move(text), *this); }

  bool operator==(const Error& other) const { return long_form() == other.long_form(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace kav
