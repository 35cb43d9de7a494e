#pragma once

// The capture layer makes the frames (platform/capture/captured_frame.h); conversion and encoding
// in here name the same type.

#include "platform/capture/captured_frame.h"

namespace kav::stream {

using platform::CapturedFrame;

}  // namespace kav::stream
