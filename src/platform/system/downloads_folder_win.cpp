// The Downloads known folder (FOLDERID_Downloads, no flags); the shell's buffer is freed
// with CoTaskMemFree whatever the outcome.

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include "platform/system/downloads_folder.h"

namespace kav::platform {

namespace {

struct CoTaskMemFreer {
  void operator()(wchar_t* text) const { CoTaskMemFree(text); }
};

}  // namespace

std::optional<std::filesystem::path> downloads_folder() {
  wchar_t* raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &raw);
  std::unique_ptr<wchar_t, CoTaskMemFreer> text(raw);
  if (FAILED(hr) || !text) return std::nullopt;
  return std::filesystem::path(text.get());
}

}  // namespace kav::platform
