#pragma once

// The session's input injector: it remembers the keys it pressed so that the
// teardown (and release_all_keys) can let them go. This is the seam the input layer fills
// in: the platform backend (SendInput / XTest) and `inject_input` are added by
// "Desktop streaming and remote control"; until then the injector only keeps the set.
//
// Held behind the StreamControls cell `input_injector` (stream_controls.h), whose mutex
// serialises injection and the teardown's release.

#include <compare>
#include <cstdint>
#include <set>
#include <vector>

namespace kav::stream {

// One key the injector pressed: Windows virtual-key code and the extended flag; the same
// code with and without the flag are two keys.
struct HeldKey {
  std::uint16_t vk = 0;
  bool extended = false;
  auto operator<=>(const HeldKey&) const = default;
};

class InputInjector {
 public:
  InputInjector() = default;
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;
  // Destroying an injector sends nothing: the teardown releases the keys first.
  ~InputInjector() = default;

  // A press adds the key (once); a release removes it when it is there.
  void note_key_down(HeldKey key);
  void note_key_up(HeldKey key);

  const std::set<HeldKey>& held_keys() const { return held_keys_; }

  // Lets go of every held key, leaving the set empty; answers the keys released, in the
  // set's order. (The platform layer adds the key-up events and the modifier check.)
  std::vector<HeldKey> release_held_keys();

 private:
  std::set<HeldKey> held_keys_;
};

}  // namespace kav::stream
