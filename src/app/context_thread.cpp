#include "app/context_thread.h"

#include <utility>

#include "context/build_app_context.h"

namespace kav::app {

platform::AppContext build_app_context_on_context_thread(platform::EmbeddedAssetTable assets) {
  platform::AppContext context;
  run_on_thread_with_stack(context_thread_stack_size,
                           [&] { context = context::build_app_context(std::move(assets)); });
  return context;
}

}  // namespace kav::app
