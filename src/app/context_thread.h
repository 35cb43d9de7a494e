#pragma once

#include <cstddef>
#include <functional>

#include "platform/webview/app_context.h"
#include "platform/webview/embedded_assets.h"

namespace kav::app {

inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;

// Runs `work` on a new thread with exactly `stack_size` bytes of stack and waits for it.
// A thread that cannot be started is a panic ("unable to create thread with 8MiB stack").
void run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

// Start-up step 7: the application context, built on its own 8 MiB thread.
platform::AppContext build_app_context_on_context_thread(platform::EmbeddedAssetTable assets);

}  // namespace kav::app
