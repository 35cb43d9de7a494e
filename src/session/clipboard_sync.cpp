/*
 * Starts a detached worker thread whose life is tied to a sender object. Both hold one
 * WorkerState: the destructor of ClipboardRequestSender sets senders_gone and notifies, and the
 * thread then leaves its wait and ends.
 */
#include "session/clipboard_sync.h"

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "session/session_crypto.h"

namespace kav::session {

namespace {

// Wakes the worker when the last sender is gone.
struct WorkerState {
  std::mutex mutex;
  std::condition_variable changed;
  bool senders_gone = false;
};

}  // namespace

class ClipboardRequestSender {
 public:
  explicit ClipboardRequestSender(std::shared_ptr<WorkerState> state) : state_(std::move(state)) {}
  ClipboardRequestSender(const ClipboardRequestSender&) = delete;
  ClipboardRequestSender& operator=(const ClipboardRequestSender&) = delete;
  ~ClipboardRequestSender() {
    {
      // Setting the flag under the mutex stops it from slipping in between the worker's check and
      // its sleep, where the wake-up would be lost.
      std::lock_guard lock(state_->mutex);
      state_->senders_gone = true;
    }
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<WorkerState> state_;
};

Result<std::shared_ptr<ClipboardRequestSender>> start_clipboard_worker() {
  auto state = std::make_shared<WorkerState>();
  try {
    std::thread([state] {
      std::unique_lock lock(state->mutex);
      // The predicate ends the wait at once if the sender went before the thread got here, and
      // ignores spurious wake-ups.
      state->changed.wait(lock, [&] { return state->senders_gone; });
    }).detach();
  } catch (const std::system_error& error) {
    return fail(fmt::format("cannot start clipboard worker: {}", error.what()));
  }
  return std::make_shared<ClipboardRequestSender>(std::move(state));
}

void start_clipboard_watcher(ClipboardWatcherArgs args) {
  // Not built yet: the clipboard issue fills this in.
  (void)args;
}

void install_clipboard_channel(rtc::DataChannel& channel, ClipboardChannelArgs args) {
  // The handler owns these arguments, so it also counts as a holder of the request sender until it
  // is released.
  auto shared = std::make_shared<const ClipboardChannelArgs>(std::move(args));
  channel.set_on_message([shared](rtc::DataChannelMessage message) {
    (void)session::open_session_message(clipboard_channel_label, message.data);
  });
}

void add_clipboard_command_rows(app::CommandTable&) {}

}  // namespace kav::session
