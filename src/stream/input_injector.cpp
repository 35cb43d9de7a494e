#include "stream/input_injector.h"

#include <utility>

namespace kav::stream {

void InputInjector::note_key_down(HeldKey key) {
  held_keys_.insert(key);
}

void InputInjector::note_key_up(HeldKey key) {
  held_keys_.erase(key);
}

std::vector<HeldKey> InputInjector::release_held_keys() {
  std::vector<HeldKey> released(held_keys_.begin(), held_keys_.end());
  held_keys_.clear();
  return released;
}

}  // namespace kav::stream
