#pragma once

// The DXGI outputs attached to the desktop, with the objects needed to duplicate them.
// Windows only; stateless, so any thread may enumerate at any time.

#include <dxgi1_2.h>
#include <wrl/client.h>

#include <vector>

#include "core/error.h"
#include "platform/capture/monitor_info.h"

namespace kav::platform {

struct DisplayOutput {
  MonitorInfo info;
  Microsoft::WRL::ComPtr<IDXGIAdapter1> adapter;
  Microsoft::WRL::ComPtr<IDXGIOutput1> output;
};

// In adapter order, and within one adapter in output order; outputs not attached to the
// desktop are left out and take no index.
Result<std::vector<DisplayOutput>> enumerate_dxgi_outputs();

// An HRESULT as the OS error it stands for.
Error hresult_error(HRESULT result);

}  // namespace kav::platform
