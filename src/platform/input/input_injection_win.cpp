// Input injection on Windows: one SendInput call per event.

#include <windows.h>

#include <memory>

#include "core/process/windows_error.h"
#include "platform/input/input_injection.h"

namespace kav::platform {

namespace {

class SendInputInjection final : public InputInjection {
 public:
  VirtualDesktop virtual_desktop() override {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }

  Status send_mouse(const MouseInput& input) override {
    INPUT event{};
    event.type = INPUT_MOUSE;
    event.mi.dx = input.dx;
    event.mi.dy = input.dy;
    event.mi.mouseData = static_cast<DWORD>(input.mouse_data);
    event.mi.dwFlags = input.flags;
    event.mi.time = 0;
    event.mi.dwExtraInfo = 0;
    if (SendInput(1, &event, sizeof(INPUT)) == 0) return fail(last_windows_error());
    return {};
  }

  Status send_key(const KeyInput& input) override {
    INPUT event{};
    event.type = INPUT_KEYBOARD;
    event.ki.wVk = input.vk;
    event.ki.wScan = input.scan;
    event.ki.dwFlags = input.flags;
    event.ki.time = 0;
    event.ki.dwExtraInfo = 0;
    if (SendInput(1, &event, sizeof(INPUT)) == 0) return fail(last_windows_error());
    return {};
  }

  std::uint32_t map_virtual_key(std::uint16_t vk) override {
    return MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX);
  }

  bool is_key_down(std::uint16_t vk) override {
    return (static_cast<unsigned short>(GetAsyncKeyState(vk)) & 0x8000U) != 0;
  }
};

}  // namespace

std::unique_ptr<InputInjection> make_input_injection() {
  return std::make_unique<SendInputInjection>();
}

}  // namespace kav::platform
