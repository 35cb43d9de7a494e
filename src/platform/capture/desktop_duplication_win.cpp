// Desktop duplication on Windows: DXGI output duplication on a Direct3D 11 device of the
// output's adapter, copied through a CPU-readable staging texture.

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/capture/desktop_duplication.h"
#include "platform/capture/dxgi_outputs.h"

namespace kav::platform {

namespace {

using Microsoft::WRL::ComPtr;

// Every frame AcquireNextFrame handed out goes back, whatever path the capture takes.
class AcquiredFrame {
 public:
  explicit AcquiredFrame(IDXGIOutputDuplication* duplication) : duplication_(duplication) {}
  ~AcquiredFrame() { duplication_->ReleaseFrame(); }  // a failure changes nothing for us
  AcquiredFrame(const AcquiredFrame&) = delete;
  AcquiredFrame& operator=(const AcquiredFrame&) = delete;

 private:
  IDXGIOutputDuplication* duplication_;
};

class MappedTexture {
 public:
  MappedTexture(ID3D11DeviceContext* context, ID3D11Resource* resource)
      : context_(context), resource_(resource) {}
  ~MappedTexture() { context_->Unmap(resource_, 0); }
  MappedTexture(const MappedTexture&) = delete;
  MappedTexture& operator=(const MappedTexture&) = delete;

 private:
  ID3D11DeviceContext* context_;
  ID3D11Resource* resource_;
};

class DxgiDesktopDuplicator final : public DesktopDuplicator {
 public:
  DxgiDesktopDuplicator(std::vector<MonitorInfo> displays, std::chrono::milliseconds timeout)
      : displays_(std::move(displays)), timeout_(timeout) {}

  const std::vector<MonitorInfo>& displays() const override { return displays_; }
  std::uint64_t current_index() const override { return current_index_; }
  std::uint64_t open_count() const override { return open_count_; }

  Status open_output_duplication(std::uint64_t index) override {
    auto outputs = enumerate_dxgi_outputs();
    if (!outputs) return fail(outputs.error());
    if (outputs->empty()) return fail("No active DXGI desktop outputs found");
    displays_.clear();
    for (const DisplayOutput& output : *outputs) displays_.push_back(output.info);
    current_index_ = std::min<std::uint64_t>(index, outputs->size() - 1);
    const DisplayOutput& chosen = (*outputs)[current_index_];

    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    HRESULT hr = D3D11CreateDevice(chosen.adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                   D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                   &device, nullptr, &context);
    if (FAILED(hr)) return fail(Error("D3D11CreateDevice failed", hresult_error(hr)));
    if (!device) return fail("Missing D3D11Device");
    if (!context) return fail("Missing D3D11DeviceContext");

    ComPtr<IDXGIOutputDuplication> duplication;
    hr = chosen.output->DuplicateOutput(device.Get(), &duplication);
    if (FAILED(hr) || !duplication) {
      Error error("IDXGIOutput1::DuplicateOutput failed (possible Secure Desktop / session 0)");
      if (FAILED(hr)) error = Error(error.text(), hresult_error(hr));
      return fail(std::move(error));
    }

    device_ = std::move(device);
    context_ = std::move(context);
    duplication_ = std::move(duplication);
    staging_.Reset();
    staging_width_ = 0;
    staging_height_ = 0;
    ++open_count_;
    return {};
  }

  Result<CaptureOutcome> capture_desktop_frame() override {
    if (!duplication_) {
      if (auto opened = open_output_duplication(current_index_); !opened) {
        return fail(opened.error());
      }
      if (!duplication_) return fail("Duplication missing");
    }

    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    HRESULT hr =
        duplication_->AcquireNextFrame(static_cast<UINT>(timeout_.count()), &info, &resource);
    if (hr == DXGI_ERROR_ACCESS_LOST) {
      duplication_.Reset();
      (void)open_output_duplication(current_index_);
      return CaptureOutcome(AccessLost{});
    }
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return CaptureOutcome(NoNewFrame{});
    if (FAILED(hr)) return fail(hresult_error(hr));
    AcquiredFrame acquired(duplication_.Get());

    if (!resource) return fail("AcquireNextFrame returned null resource");
    ComPtr<ID3D11Texture2D> texture;
    hr = resource.As(&texture);
    if (FAILED(hr)) return fail(hresult_error(hr));
    if (!texture) return fail(hresult_error(E_POINTER));
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    const UINT width = desc.Width;
    const UINT height = desc.Height;

    if (!staging_ || staging_width_ != width || staging_height_ != height) {
      if (!device_) return fail("D3D11Device not initialized");
      D3D11_TEXTURE2D_DESC staging_desc{};
      staging_desc.Width = width;
      staging_desc.Height = height;
      staging_desc.MipLevels = 1;
      staging_desc.ArraySize = 1;
      staging_desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      staging_desc.SampleDesc.Count = 1;
      staging_desc.SampleDesc.Quality = 0;
      staging_desc.Usage = D3D11_USAGE_STAGING;
      staging_desc.BindFlags = 0;
      staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      staging_desc.MiscFlags = 0;
      ComPtr<ID3D11Texture2D> staging;
      hr = device_->CreateTexture2D(&staging_desc, nullptr, &staging);
      if (FAILED(hr)) return fail(hresult_error(hr));
      if (!staging) return fail("CreateTexture2D returned None");
      staging_ = std::move(staging);
      staging_width_ = width;
      staging_height_ = height;
    }
    if (!context_) return fail("Missing D3D11 context");

    context_->CopyResource(staging_.Get(), texture.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    hr = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) return fail(hresult_error(hr));

    CapturedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = 4 * width;
    frame.bytes.assign(static_cast<std::size_t>(frame.stride) * height, 0);
    {
      MappedTexture unmap(context_.Get(), staging_.Get());
      const auto* source = static_cast<const std::uint8_t*>(mapped.pData);
      // Only the 4 × width bytes of each row: the pitch may carry padding.
      for (UINT y = 0; y < height; ++y) {
        std::memcpy(frame.bytes.data() + static_cast<std::size_t>(y) * frame.stride,
                    source + static_cast<std::size_t>(y) * mapped.RowPitch, frame.stride);
      }
    }
    return CaptureOutcome(std::move(frame));
  }

 private:
  std::vector<MonitorInfo> displays_;
  std::uint64_t current_index_ = 0;
  std::uint64_t open_count_ = 0;
  std::chrono::milliseconds timeout_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<IDXGIOutputDuplication> duplication_;
  ComPtr<ID3D11Texture2D> staging_;
  UINT staging_width_ = 0;
  UINT staging_height_ = 0;
};

}  // namespace

std::unique_ptr<DesktopDuplicator> make_desktop_duplicator(
    std::vector<MonitorInfo> displays, std::chrono::milliseconds acquire_timeout) {
  return std::make_unique<DxgiDesktopDuplicator>(std::move(displays), acquire_timeout);
}

}  // namespace kav::platform
