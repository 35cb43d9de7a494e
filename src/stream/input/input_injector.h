#pragma once

// The session's input injector: turns kav-input messages into input events of the
// platform layer (SendInput's meaning) and remembers the keys it pressed, so that
// release_all_keys and the session's teardown can let them go, and the mouse buttons it
// pressed, so that the teardown can let those go too (SendInput has no other net for a
// button whose "up" never came).
//
// Held behind the StreamControls cell `input_injector` (stream_controls.h), whose mutex
// serialises injection and the teardown's release.

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/capture/monitor_info.h"
#include "platform/capture/secure_desktop.h"
#include "platform/input/input_injection.h"
#include "stream/input/input_message.h"

namespace kav::stream {

inline constexpr std::string_view input_log_target = "kav_voda_agent::input::windows_input";

// One key the injector pressed: Windows virtual-key code and the extended flag; the same
// code with and without the flag are two keys.
struct HeldKey {
  std::uint16_t vk = 0;
  bool extended = false;
  auto operator<=>(const HeldKey&) const = default;
};

// A mouse button the injector pressed. The order is the one teardown releases them in.
enum class HeldButton : std::uint8_t { left, right, middle };

// Where a pointer position (fractions of display `monitor_index` of `displays`) lands in
// absolute mouse coordinates, 0..65535 over `desktop`. An index past the list (the
// technician's display went away) lands on the display being streamed, `streamed_display`
// (the last one when that is past the list too): the picture the technician sees. Without
// any display the area is 1920 × 1080 at the origin.
std::pair<std::int32_t, std::int32_t> map_pointer_position(
    const std::vector<platform::MonitorInfo>& displays, std::uint64_t monitor_index,
    std::uint64_t streamed_display, double x, double y, const platform::VirtualDesktop& desktop);

// Failed mouse events of the process; only every 500th is logged.
std::atomic<std::uint32_t>& mouse_input_failures();

class InputInjector {
 public:
  // The OS's input layer and secure-desktop test.
  InputInjector();
  InputInjector(std::unique_ptr<platform::InputInjection> platform,
                const platform::SecureDesktop& secure_desktop);
  InputInjector(InputInjector&&) noexcept = default;
  InputInjector& operator=(InputInjector&&) noexcept = default;
  // Destroying an injector sends nothing: the teardown releases the keys first.
  ~InputInjector() = default;

  // One message's events, sent one by one; `displays` is a copy of the session's list and
  // `streamed_display` the display being streamed (see map_pointer_position). Every failed
  // event is logged where it happens, so this always succeeds.
  Status inject_input(const InputMessage& message,
                      const std::vector<platform::MonitorInfo>& displays,
                      std::uint64_t streamed_display = 0);

  // Lets go of every held key and of the modifiers found down on this machine, leaving
  // the set empty; answers the keys released, in release order.
  std::vector<HeldKey> release_held_keys();

  // Lets go of every button pressed and not released, in HeldButton order, with the
  // pointer where it is; answers them. The session's teardown calls it after the keys.
  std::vector<HeldButton> release_held_buttons();

  // A press adds the key (once); a release removes it when it is there.
  void note_key_down(HeldKey key);
  void note_key_up(HeldKey key);
  const std::set<HeldKey>& held_keys() const { return held_keys_; }
  const std::set<HeldButton>& held_buttons() const { return held_buttons_; }

  void send_key_input(std::uint16_t vk, bool extended, bool up);
  void send_mouse_input(std::int32_t dx, std::int32_t dy, std::int32_t mouse_data,
                        std::uint32_t flags);

 private:
  std::unique_ptr<platform::InputInjection> platform_;
  const platform::SecureDesktop* secure_desktop_;
  std::set<HeldKey> held_keys_;
  std::set<HeldButton> held_buttons_;
};

}  // namespace kav::stream
