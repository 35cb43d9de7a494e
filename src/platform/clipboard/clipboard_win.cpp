// The clipboard on Windows: the Unicode text (CF_UNICODETEXT) of the Win32 clipboard.
// The clipboard is opened for each call and closed again at once, so another program is
// never kept from it for longer than one copy.

#include <windows.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/process/windows_error.h"
#include "core/text/wide_text.h"
#include "platform/clipboard/clipboard.h"

namespace kav::platform {

namespace {

// Closes the clipboard that the constructor opened (without an owner window).
class OpenedClipboard {
 public:
  OpenedClipboard() : open_(OpenClipboard(nullptr) != 0) {}
  ~OpenedClipboard() {
    if (open_) CloseClipboard();
  }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  bool is_open() const { return open_; }

 private:
  bool open_;
};

class GlobalLockGuard {
 public:
  explicit GlobalLockGuard(HGLOBAL memory) : memory_(memory), data_(GlobalLock(memory)) {}
  ~GlobalLockGuard() {
    if (data_) GlobalUnlock(memory_);
  }
  GlobalLockGuard(const GlobalLockGuard&) = delete;
  GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
  void* data() const { return data_; }

 private:
  HGLOBAL memory_;
  void* data_;
};

struct GlobalFreer {
  void operator()(void* memory) const { GlobalFree(static_cast<HGLOBAL>(memory)); }
};
using OwnedGlobal = std::unique_ptr<void, GlobalFreer>;

// Text with an unpaired surrogate has no UTF-8 form: it counts as no text.
bool is_well_formed_utf16(std::u16string_view units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

class Win32Clipboard final : public Clipboard {
 public:
  explicit Win32Clipboard(const ClipboardReadLimits& limits) : max_bytes_(limits.max_bytes) {}

  Result<std::optional<std::string>> get_text() override {
    OpenedClipboard clipboard;
    if (!clipboard.is_open()) return fail(last_windows_error());
    HANDLE handle = GetClipboardData(CF_UNICODETEXT);
    if (!handle) return std::optional<std::string>();
    GlobalLockGuard lock(handle);
    if (!lock.data()) return fail(last_windows_error());
    // The text ends at its first 0 unit, or at the end of the block if it has none. Every
    // unit is at least one UTF-8 byte, so a scan past the size bound has seen enough.
    const std::size_t capacity = GlobalSize(handle) / sizeof(char16_t);
    const std::size_t scan = capacity < max_bytes_ + 1 ? capacity : max_bytes_ + 1;
    const auto* units = static_cast<const char16_t*>(lock.data());
    std::size_t length = 0;
    while (length < scan && units[length] != 0) ++length;
    if (length > max_bytes_) return std::optional<std::string>();
    const std::u16string_view text(units, length);
    if (!is_well_formed_utf16(text)) return std::optional<std::string>();
    std::string utf8 = from_wide_lossy(text);
    if (utf8.size() > max_bytes_) return std::optional<std::string>();
    return std::optional<std::string>(std::move(utf8));
  }

  Status set_text(std::string_view text) override {
    const std::u16string wide = to_wide_nul(text);
    const std::size_t bytes = wide.size() * sizeof(char16_t);
    OwnedGlobal memory(GlobalAlloc(GMEM_MOVEABLE, bytes));
    if (!memory) return fail(last_windows_error());
    {
      GlobalLockGuard lock(memory.get());
      if (!lock.data()) return fail(last_windows_error());
      std::memcpy(lock.data(), wide.data(), bytes);
    }
    OpenedClipboard clipboard;
    if (!clipboard.is_open()) return fail(last_windows_error());
    if (!EmptyClipboard()) return fail(last_windows_error());
    if (!SetClipboardData(CF_UNICODETEXT, memory.get())) return fail(last_windows_error());
    // The clipboard owns the block now.
    memory.release();
    return {};
  }

 private:
  std::size_t max_bytes_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> make_clipboard(const ClipboardReadLimits& limits) {
  return std::unique_ptr<Clipboard>(std::make_unique<Win32Clipboard>(limits));
}

}  // namespace kav::platform
