#pragma once

// Records the boxes it was asked to show and returns at once, as if closed.

#include <string>
#include <utility>
#include <vector>

#include "platform/system/message_box.h"

namespace kav::platform {

class FakeMessageBox : public MessageBoxLayer {
 public:
  struct Shown {
    std::u16string text;
    std::u16string caption;
  };
  void show_error_box(const std::u16string& text, const std::u16string& caption) override {
    shown.push_back({text, caption});
  }
  std::vector<Shown> shown;
};

}  // namespace kav::platform
