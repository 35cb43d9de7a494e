#pragma once

// Clipboard synchronisation of a hosted session: the start points the host
// session set-up calls at its steps 19 to 21, and the rows of its UI command. SEAM:
// "Clipboard and file transfer" replaces this file and its .cpp wholesale; the argument
// structs and the four functions are the contract.
//
// Until then the worker is a thread that only waits for its last request sender to go,
// the watcher starts nothing, and the message handler opens each message and drops it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/dispatch.h"
#include "core/blocking_pool.h"
#include "core/error.h"
#include "rtc/peer_connection.h"
#include "session/session_channel.h"
#include "stream/stream_controls.h"

namespace kav::session {

inline constexpr std::string_view clipboard_channel_label = "kav-clipboard";

// The sending end of the clipboard worker's request queue. The worker thread ends when the
// last holder of it is gone (the watcher has ended and the handler was released).
class ClipboardRequestSender;

// The text the agent last saw on, or wrote into, the local clipboard.
struct LastClipboardText {
  std::mutex mutex;
  std::optional<std::string> text;
};

// Step 19: starts the worker on a thread of its own (detached, unnamed, default stack).
// A thread that cannot start is an error "cannot start clipboard worker: {}", which fails
// the set-up.
Result<std::shared_ptr<ClipboardRequestSender>> start_clipboard_worker();

// Step 20: the watcher task.
struct ClipboardWatcherArgs {
  std::shared_ptr<ClipboardRequestSender> requests;
  stream::Cell<bool> stop;
  std::shared_ptr<std::atomic<bool>> clipboard_sync;
  std::shared_ptr<LastClipboardText> last_clipboard_text;
  // kav-clipboard with its ordered sealed sender.
  SessionChannel clipboard_channel;
  // The runtime the task runs on and the pool its blocking receive runs on.
  boost::asio::any_io_executor executor;
  BlockingPool* blocking = nullptr;
};
void start_clipboard_watcher(ClipboardWatcherArgs args);

// Step 21: the kav-clipboard message handler (text and binary messages alike).
struct ClipboardChannelArgs {
  std::shared_ptr<ClipboardRequestSender> requests;
  std::shared_ptr<std::atomic<bool>> clipboard_sync;
  std::shared_ptr<LastClipboardText> last_clipboard_text;
};
void install_clipboard_channel(rtc::DataChannel& channel, ClipboardChannelArgs args);

// toggle_clipboard_sync; until it lands, no row.
void add_clipboard_command_rows(app::CommandTable& table);

}  // namespace kav::session
