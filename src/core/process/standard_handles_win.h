#pragma once

// Shared by the Windows process backends: start-up information under which a child started
// with CreateProcessW (inheritance on, EXTENDED_STARTUPINFO_PRESENT) inherits its three
// standard handles and nothing else, whatever else is inheritable at the time.

#include <windows.h>

#include <vector>

#include "core/error.h"
#include "core/process/windows_error.h"

namespace kav::process {

class StandardHandles {
 public:
  StandardHandles() = default;
  StandardHandles(const StandardHandles&) = delete;
  StandardHandles& operator=(const StandardHandles&) = delete;
  ~StandardHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  // Call once. The attribute list keeps a pointer to the handle array, so both live here.
  Status prepare(HANDLE input, HANDLE output, HANDLE errors) {
    handles_[0] = input;
    handles_[1] = output;
    handles_[2] = errors;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail(last_windows_error());
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                   sizeof handles_, nullptr, nullptr)) {
      return fail(last_windows_error());
    }
    startup_.StartupInfo.cb = sizeof startup_;
    startup_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup_.StartupInfo.hStdInput = input;
    startup_.StartupInfo.hStdOutput = output;
    startup_.StartupInfo.hStdError = errors;
    startup_.lpAttributeList = list_;
    return {};
  }

  STARTUPINFOW* startup() { return &startup_.StartupInfo; }

 private:
  HANDLE handles_[3] = {};
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  STARTUPINFOEXW startup_{};
};

}  // namespace kav::process
