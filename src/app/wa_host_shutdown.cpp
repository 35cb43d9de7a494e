#include <thread>

#include "app/managed_states.h"

namespace kav::app {

namespace {

constexpr std::string_view shutdown_line = "{\"method\":\"shutdown\"}\n";

}  // namespace

void shutdown_wa_host(WaHost& host) {
  std::shared_ptr<process::PipeWriter> input;
  WaHostSettings settings;
  {
    std::lock_guard lock(host.mutex);
    host.stopping = true;
    input = std::move(host.stdin_pipe);
    settings = host.settings;
  }
  host.changed.notify_all();  // a watcher pausing before a restart ends now
  // Outside the lock: a host that does not read must not hold up the watcher meanwhile.
  if (input) {
    (void)input->write_all(shutdown_line, settings.write_timeout);
    input->close();
  }
  const auto deadline = std::chrono::steady_clock::now() + settings.shutdown_grace;
  for (;;) {
    {
      std::lock_guard lock(host.mutex);
      if (!host.child) break;
      auto ended = host.child->try_wait();
      bool running = !ended || !*ended;
      if (!running || std::chrono::steady_clock::now() >= deadline) {
        host.child->kill_and_wait();
        host.child.reset();
        break;
      }
    }
    std::this_thread::sleep_for(settings.shutdown_poll);
  }
  // The watcher sees the host gone at once; the readers end with its pipes.
  std::unique_lock lock(host.mutex);
  host.changed.notify_all();
  host.changed.wait_for(lock, settings.shutdown_grace, [&] { return host.threads == 0; });
}

void shutdown_wa_host(const platform::AppHandle& app) {
  if (auto host = app.state<WaHost>()) shutdown_wa_host(*host);
}

}  // namespace kav::app
