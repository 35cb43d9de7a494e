#pragma once

// Clipboard synchronisation of a hosted session: the local clipboard's text and the
// technician's stay in step over kav-clipboard while `clipboard_sync` is on.
//
// Four units: the worker thread (the only one that touches the system clipboard), the
// watcher task (reads the clipboard every period and sends changes), the kav-clipboard
// handler (writes the technician's texts and takes the technician's toggles) and the UI
// command toggle_clipboard_sync. Echo suppression: the handler remembers an incoming text
// as `last_clipboard_text` before the worker writes it, so the watcher's next read finds
// nothing new. A read that the worker served before the technician's latest text was
// written tells nothing (it would send the customer's old text, then echo the
// technician's), and a read after a write that failed finds what the write left: a new
// baseline, not a change. Clipboard text never reaches a log line.
//
// The local user's decision bounds the technician's: a technician's toggle may always
// switch synchronisation off, but on only while the local user allows it (the consent
// answer, then the user's own toggles).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/agent_state.h"
#include "app/dispatch.h"
#include "core/async/blocking_pool.h"
#include "core/error.h"
#include "peer/session_channel.h"
#include "platform/clipboard/clipboard.h"
#include "rtc/peer_connection.h"
#include "session/host_session.h"
#include "stream/stream_controls.h"

namespace kav::session {

inline constexpr std::string_view clipboard_channel_label = "kav-clipboard";

// The largest text, in UTF-8 bytes, that the watcher sends.
inline constexpr std::size_t max_clipboard_text_bytes = 65536;

// The watcher's pause between two reads, counted from the end of the previous cycle.
inline constexpr std::chrono::milliseconds clipboard_poll_period{800};

// The worker's answer to a GetText: the text, and where the read stands among the
// technician's texts (SetTexts) the worker took before it, written or failed.
struct ClipboardReading {
  std::optional<std::string> text;
  std::uint64_t writes_done = 0;
  std::uint64_t writes_failed = 0;
};

// The sending end of the clipboard worker's request queue. Sends never wait. The worker
// thread ends when the last holder of it is gone (the watcher has ended and the handler
// was released) and the queue is empty.
class ClipboardRequestSender {
 public:
  struct State;
  explicit ClipboardRequestSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ClipboardRequestSender(const ClipboardRequestSender&) = delete;
  ClipboardRequestSender& operator=(const ClipboardRequestSender&) = delete;
  ~ClipboardRequestSender();

  // Queues a SetText; fails with "channel closed" once the worker is gone.
  Status set_text(std::string text) const;
  // Queues a GetText; the future answers the clipboard's text or nothing, and is broken
  // when the worker ends without answering.
  Result<std::future<ClipboardReading>> get_text() const;
  // The session ends: a read in progress ends now with nothing, and every later GetText
  // answers nothing without reading. SetTexts are still served. Never waits.
  void abandon_reads() const;

 private:
  std::shared_ptr<State> state_;
};

// The text the agent last saw on, or wrote into, the local clipboard.
struct LastClipboardText {
  std::mutex mutex;
  std::optional<std::string> text;
  // The technician's texts put here, each then queued for the worker: a read counts only
  // when the worker had taken all of them before it (ClipboardReading::writes_done).
  std::uint64_t writes = 0;
};

using ClipboardOpener = std::function<Result<std::unique_ptr<platform::Clipboard>>()>;

// Starts the worker on a thread of its own (detached, unnamed, default stack). A thread
// that cannot start is an error "cannot start clipboard worker: {}", which fails the
// set-up. The worker opens the clipboard at its first request, and again at a later one
// while it cannot; meanwhile every request fails as a clipboard failure does.
Result<std::shared_ptr<ClipboardRequestSender>> start_clipboard_worker();
// The same over the clipboard that `open` gives (tests).
Result<std::shared_ptr<ClipboardRequestSender>> start_clipboard_worker_on(ClipboardOpener open);

struct ClipboardWatcherArgs {
  std::shared_ptr<ClipboardRequestSender> requests;
  stream::Cell<bool> stop;
  std::shared_ptr<std::atomic<bool>> clipboard_sync;
  std::shared_ptr<LastClipboardText> last_clipboard_text;
  // kav-clipboard with its ordered sealed sender.
  peer::SessionChannel clipboard_channel;
  // The runtime the task runs on and the pool its blocking receive runs on.
  boost::asio::any_io_executor executor;
  BlockingPool* blocking = nullptr;
  std::chrono::milliseconds period = clipboard_poll_period;
};
void start_clipboard_watcher(ClipboardWatcherArgs args);

// The kav-clipboard message handler (text and binary messages alike). Its release, when
// the session closes, abandons the worker's reads: the close never waits on a clipboard
// owner that is slow to answer.
struct ClipboardChannelArgs {
  std::shared_ptr<ClipboardRequestSender> requests;
  std::shared_ptr<std::atomic<bool>> clipboard_sync;
  std::shared_ptr<LastClipboardText> last_clipboard_text;
  // The local user's permission (HostSession::clipboard_allowed); without it a
  // technician's toggle can only switch synchronisation off.
  std::shared_ptr<std::atomic<bool>> local_permission;
};
void install_clipboard_channel(rtc::DataChannel& channel, ClipboardChannelArgs args);

// The handler's work on one opened message.
void handle_clipboard_message(const ClipboardChannelArgs& args, std::string_view plaintext);

// toggle_clipboard_sync: the local user switches synchronisation (and their permission)
// and the technician is told. Without a live session nothing happens.
boost::asio::awaitable<void> toggle_clipboard_sync(app::SharedAgentRuntime& runtime, bool enabled);

void add_clipboard_command_rows(app::CommandTable& table);

}  // namespace kav::session
