#pragma once

// Windows error codes as errors. Only the Windows build has the implementation.

#include "core/error.h"

namespace kav {

// "{system message} (os error {code})", the message without its trailing line break.
Error windows_error(unsigned long code);
// The calling thread's last Windows error.
Error last_windows_error();

}  // namespace kav
