/*
 * Stops the helper process kept in WaHost: it sends one shutdown line, closes the pipe, polls
 * until the child exits or the grace period ends, then kills what is left and clears the child.
 */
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
    // Taken out under the lock, so a second call finds no pipe and goes straight to waiting.
    input = std::move(host.stdin_pipe);
    settings = host.settings;
  }
  // Outside the lock: a host that does not read must not hold up the watcher meanwhile.
  if (input) {
    (void)input->write_all(shutdown_line, settings.write_timeout);
    input->close();
  }
  // Counted from after the write, so a slow write adds its own timeout to the grace.
  const auto deadline = std::chrono::steady_clock::now() + settings.shutdown_grace;
  for (;;) {
    {
      std::lock_guard lock(host.mutex);
      if (!host.child) return;
      auto ended = host.child->try_wait();
      bool running = !ended || !*ended;
      if (!running || std::chrono::steady_clock::now() >= deadline) {
        host.child->kill_and_wait();
        host.child.reset();
        return;
      }
    }
    std::this_thread::sleep_for(settings.shutdown_poll);
  }
}

void shutdown_wa_host(const platform::AppHandle& app) {
  if (auto host = app.state<WaHost>()) shutdown_wa_host(*host);
}

}  // namespace kav::app
