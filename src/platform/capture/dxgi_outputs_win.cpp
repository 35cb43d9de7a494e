#include <windows.h>

#include <string>
#include <string_view>

#include "core/process/windows_error.h"
#include "core/text/wide_text.h"
#include "platform/capture/displays.h"
#include "platform/capture/dxgi_outputs.h"

namespace kav::platform {

using Microsoft::WRL::ComPtr;

Error hresult_error(HRESULT result) {
  return windows_error(static_cast<unsigned long>(result));
}

namespace {

// The 32 units of a GDI device name up to the first NUL (all 32 when there is none).
std::string device_name(const WCHAR (&units)[32]) {
  std::size_t length = 0;
  while (length < 32 && units[length] != 0) ++length;
  return from_wide_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(units), length));
}

}  // namespace

Result<std::vector<DisplayOutput>> enumerate_dxgi_outputs() {
  ComPtr<IDXGIFactory1> factory;
  HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), &factory);
  if (FAILED(hr)) return fail(Error("CreateDXGIFactory1 failed", hresult_error(hr)));
  if (!factory) return fail("CreateDXGIFactory1 failed");

  std::vector<DisplayOutput> list;
  for (UINT a = 0;; ++a) {
    ComPtr<IDXGIAdapter1> adapter;
    // DXGI_ERROR_NOT_FOUND after the last adapter; any other failure ends the walk too.
    if (FAILED(factory->EnumAdapters1(a, &adapter)) || !adapter) break;
    for (UINT o = 0;; ++o) {
      ComPtr<IDXGIOutput> output;
      if (FAILED(adapter->EnumOutputs(o, &output)) || !output) break;
      DXGI_OUTPUT_DESC desc{};
      hr = output->GetDesc(&desc);
      if (FAILED(hr)) return fail(hresult_error(hr));
      if (!desc.AttachedToDesktop) continue;
      ComPtr<IDXGIOutput1> output1;
      hr = output.As(&output1);
      if (FAILED(hr)) return fail(hresult_error(hr));
      if (!output1) return fail(hresult_error(E_POINTER));
      const RECT& r = desc.DesktopCoordinates;
      MonitorInfo info = enumerated_monitor(list.size(), device_name(desc.DeviceName), r.left,
                                            r.top, static_cast<std::int64_t>(r.right) - r.left,
                                            static_cast<std::int64_t>(r.bottom) - r.top);
      list.push_back(DisplayOutput{std::move(info), adapter, std::move(output1)});
    }
  }
  return list;
}

}  // namespace kav::platform
