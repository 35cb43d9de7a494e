#include "session/clipboard/clipboard_sync.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/spawn.h"
#include "core/text/unicode.h"
#include "peer/session_crypto.h"
#include "session/clipboard/clipboard_messages.h"

namespace kav::session {

namespace {

// SetText carries a text; GetText carries the promise of the answer.
struct ClipboardRequest {
  std::optional<std::string> set_text;
  std::promise<ClipboardReading> answer;
};

}  // namespace

struct ClipboardRequestSender::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ClipboardRequest> requests;
  bool senders_gone = false;
  bool worker_gone = false;
  bool reads_abandoned = false;
  // The worker's clipboard while it has one, for abandon_reads.
  platform::Clipboard* in_use = nullptr;
};

ClipboardRequestSender::~ClipboardRequestSender() {
  {
    std::lock_guard lock(state_->mutex);
    state_->senders_gone = true;
  }
  state_->changed.notify_all();
}

Status ClipboardRequestSender::set_text(std::string text) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->worker_gone) return fail("channel closed");
    state_->requests.push_back(ClipboardRequest{std::move(text), {}});
  }
  state_->changed.notify_all();
  return {};
}

Result<std::future<ClipboardReading>> ClipboardRequestSender::get_text() const {
  ClipboardRequest request;
  auto answer = request.answer.get_future();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->worker_gone) return fail("channel closed");
    state_->requests.push_back(std::move(request));
  }
  state_->changed.notify_all();
  return answer;
}

void ClipboardRequestSender::abandon_reads() const {
  std::lock_guard lock(state_->mutex);
  state_->reads_abandoned = true;
  if (state_->in_use) state_->in_use->abandon_reads();
}

namespace {

void run_worker(const std::shared_ptr<ClipboardRequestSender::State>& state,
                const ClipboardOpener& open) {
  std::unique_ptr<platform::Clipboard> clipboard;
  std::uint64_t writes_done = 0;
  std::uint64_t writes_failed = 0;
  for (;;) {
    ClipboardRequest request;
    bool reads_abandoned = false;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return !state->requests.empty() || state->senders_gone; });
      if (state->requests.empty()) {
        state->worker_gone = true;
        state->in_use = nullptr;
        return;
      }
      request = std::move(state->requests.front());
      state->requests.pop_front();
      reads_abandoned = state->reads_abandoned;
    }
    if (!clipboard) {
      if (auto opened = open()) {
        clipboard = std::move(*opened);
        std::lock_guard lock(state->mutex);
        if (state->reads_abandoned) clipboard->abandon_reads();
        state->in_use = clipboard.get();
      }
    }
    if (request.set_text) {
      // A failure is counted for the watcher, otherwise discarded: no answer, no log line.
      ++writes_done;
      if (!clipboard || !clipboard->set_text(*request.set_text)) ++writes_failed;
      continue;
    }
    ClipboardReading reading{std::nullopt, writes_done, writes_failed};
    if (clipboard && !reads_abandoned) {
      auto got = clipboard->get_text();
      if (got && *got && unicode::is_valid_utf8(**got)) reading.text = std::move(**got);
    }
    // When the asker is gone, the answer goes nowhere.
    request.answer.set_value(std::move(reading));
  }
}

boost::asio::awaitable<void> watch_clipboard(ClipboardWatcherArgs args) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  bool baseline = false;
  // The worker's count of failed writes at the last read that counted.
  std::uint64_t failures_seen = 0;
  for (;;) {
    timer.expires_after(args.period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (args.stop->load()) co_return;
    if (!args.clipboard_sync->load()) {
      // Text copied while sync is off is never sent: the next read is a new baseline.
      baseline = false;
      continue;
    }
    auto answer = args.requests->get_text();
    if (!answer) continue;
    // A named job: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto receive = [future = std::move(*answer)]() mutable { return future.get(); };
    ClipboardReading reading;
    try {
      reading = co_await args.blocking->run(std::move(receive));
    } catch (const std::exception&) {
      continue;  // the worker ended without answering
    }
    auto& text = reading.text;
    if (!text) continue;

    bool changed = false;
    {
      std::lock_guard lock(args.last_clipboard_text->mutex);
      auto& last = args.last_clipboard_text->text;
      if (reading.writes_done != args.last_clipboard_text->writes) {
        // The technician's latest text was not on the clipboard yet when it was read.
      } else if (reading.writes_failed != failures_seen) {
        // The clipboard holds what the failed write left there: not the user's new copy.
        failures_seen = reading.writes_failed;
        last = *text;
        baseline = true;
      } else if (!baseline || !last || *last != *text) {
        changed = baseline;
        last = *text;
        baseline = true;
      }
    }
    if (changed && !text->empty() && text->size() <= max_clipboard_text_bytes) {
      (void)args.clipboard_channel.sender->send(
          write_clipboard_message(ClipboardText{std::move(*text), clipboard_timestamp_now()}));
    }
  }
}

}  // namespace

// A text the watcher might send must be read whole.
static_assert(platform::ClipboardReadLimits{}.max_bytes > max_clipboard_text_bytes);

Result<std::shared_ptr<ClipboardRequestSender>> start_clipboard_worker() {
  return start_clipboard_worker_on([] { return platform::make_clipboard(); });
}

Result<std::shared_ptr<ClipboardRequestSender>> start_clipboard_worker_on(ClipboardOpener open) {
  auto state = std::make_shared<ClipboardRequestSender::State>();
  try {
    std::thread([state, open = std::move(open)] { run_worker(state, open); }).detach();
  } catch (const std::system_error& error) {
    return fail(fmt::format("cannot start clipboard worker: {}", error.what()));
  }
  return std::make_shared<ClipboardRequestSender>(std::move(state));
}

void start_clipboard_watcher(ClipboardWatcherArgs args) {
  auto executor = args.executor;
  spawn(executor, watch_clipboard(std::move(args)));
}

void handle_clipboard_message(const ClipboardChannelArgs& args, std::string_view plaintext) {
  auto message = read_clipboard_message(plaintext);
  if (!message) return;
  if (const auto* toggle = std::get_if<ClipboardToggle>(&*message)) {
    if (!toggle->enabled) {
      args.clipboard_sync->store(false);
      return;
    }
    const auto allowed = [&] { return args.local_permission && args.local_permission->load(); };
    if (!allowed()) return;
    args.clipboard_sync->store(true);
    // The user may have switched off between the check and the store: their decision wins.
    if (!allowed()) args.clipboard_sync->store(false);
    return;
  }
  auto& text = std::get<ClipboardText>(*message);
  if (!args.clipboard_sync->load()) return;
  {
    std::lock_guard lock(args.last_clipboard_text->mutex);
    args.last_clipboard_text->text = text.text;
    ++args.last_clipboard_text->writes;
  }
  // With the worker gone the text is dropped.
  (void)args.requests->set_text(std::move(text.text));
}

namespace {

// What the installed handler holds; it goes when the session's handlers are released.
struct InstalledHandler {
  ClipboardChannelArgs args;
  ~InstalledHandler() {
    if (args.requests) args.requests->abandon_reads();
  }
};

}  // namespace

void install_clipboard_channel(rtc::DataChannel& channel, ClipboardChannelArgs args) {
  auto shared = std::make_shared<const InstalledHandler>(std::move(args));
  channel.set_on_message([shared](rtc::DataChannelMessage message) {
    if (auto text = peer::open_session_message(clipboard_channel_label, message.data)) {
      handle_clipboard_message(shared->args, *text);
    }
  });
}

boost::asio::awaitable<void> toggle_clipboard_sync(app::SharedAgentRuntime& runtime, bool enabled) {
  std::shared_ptr<HostSession> live;
  {
    auto state = co_await runtime.lock();
    live = state->live_session;
  }
  if (!live) co_return;
  live->clipboard_allowed->store(enabled);
  live->clipboard_sync->store(enabled);
  auto guard = co_await live->clipboard_channel->mutex.lock();
  if (const auto& channel = live->clipboard_channel->value; channel && channel->sender) {
    (void)channel->sender->send(write_clipboard_message(ClipboardToggle{enabled}));
  }
}

void add_clipboard_command_rows(app::CommandTable& table) {
  table.add({"toggle_clipboard_sync", app::RunsOn::task, nullptr,
             [](const app::CommandCall& call) -> boost::asio::awaitable<app::Outcome> {
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               auto enabled = call.flag("enabled");
               if (!enabled) co_return app::failure(enabled);
               co_await toggle_clipboard_sync(**state, *enabled);
               co_return app::Outcome::null();
             }});
}

}  // namespace kav::session
