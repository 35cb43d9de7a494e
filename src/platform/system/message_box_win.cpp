#include <windows.h>

#include "platform/system/message_box.h"

namespace kav::platform {

namespace {

class Win32MessageBox : public MessageBoxLayer {
 public:
  void show_error_box(const std::u16string& text, const std::u16string& caption) override {
    // No owner window; MB_ICONERROR also gives the single OK button.
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.c_str()),
                reinterpret_cast<const wchar_t*>(caption.c_str()), MB_ICONERROR);
  }
};

}  // namespace

std::unique_ptr<MessageBoxLayer> make_message_box_layer() {
  return std::make_unique<Win32MessageBox>();
}

}  // namespace kav::platform
