// The input desktop's name: "Default" is the user's desktop; Winlogon (elevation
// prompts, the lock screen) and any other name are secure desktops.

#include <windows.h>

#include <string>
#include <string_view>

#include "core/text/wide_text.h"
#include "platform/capture/secure_desktop.h"

namespace kav::platform {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class InputDesktopName final : public SecureDesktop {
 public:
  bool is_secure_desktop_active() const override {
    HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    // Only a secure desktop refuses us its handle.
    if (desktop == nullptr) return true;
    wchar_t name[128] = {};
    BOOL ok = GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof name, nullptr);
    CloseDesktop(desktop);
    if (!ok) return false;
    std::size_t length = 0;
    while (length < 128 && name[length] != 0) ++length;
    std::string text =
        from_wide_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(name), length));
    return !equals_ignoring_ascii_case(text, "Default");
  }
};

}  // namespace

const SecureDesktop& system_secure_desktop() {
  static const InputDesktopName desktop;
  return desktop;
}

}  // namespace kav::platform
