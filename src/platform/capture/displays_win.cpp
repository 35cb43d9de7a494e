// Displays on Windows: the DXGI outputs attached to the desktop.

#include <memory>
#include <vector>

#include "platform/capture/displays.h"
#include "platform/capture/dxgi_outputs.h"

namespace kav::platform {

namespace {

class DxgiDisplayEnumerator final : public DisplayEnumerator {
 public:
  Result<std::vector<MonitorInfo>> enumerate_displays() override {
    auto outputs = enumerate_dxgi_outputs();
    if (!outputs) return fail(outputs.error());
    std::vector<MonitorInfo> list;
    list.reserve(outputs->size());
    for (DisplayOutput& output : *outputs) list.push_back(std::move(output.info));
    return list;
  }
};

}  // namespace

// DXGI is free-threaded.
void init_display_threads() {}

std::unique_ptr<DisplayEnumerator> make_display_enumerator() {
  return std::make_unique<DxgiDisplayEnumerator>();
}

}  // namespace kav::platform
