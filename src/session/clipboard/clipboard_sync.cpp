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
  std::promise<std::optional<std::string>> answer;
};

}  // namespace

struct ClipboardRequestSender::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ClipboardRequest> requests;
  bool senders_gone = false;
  bool worker_gone = false;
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

Result<std::future<std::optional<std::string>>> ClipboardRequestSender::get_text() const {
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

namespace {

void run_worker(const std::shared_ptr<ClipboardRequestSender::State>& state,
                const ClipboardOpener& open) {
  std::unique_ptr<platform::Clipboard> clipboard;
  for (;;) {
    ClipboardRequest request;
    {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return !state->requests.empty() || state->senders_gone; });
      if (state->requests.empty()) {
        state->worker_gone = true;
        return;
      }
      request = std::move(state->requests.front());
      state->requests.pop_front();
    }
    if (!clipboard) {
      if (auto opened = open()) clipboard = std::move(*opened);
    }
    if (request.set_text) {
      // A failure is discarded: no answer, no log line.
      if (clipboard) (void)clipboard->set_text(*request.set_text);
      continue;
    }
    std::optional<std::string> text;
    if (clipboard) {
      auto got = clipboard->get_text();
      if (got && *got && unicode::is_valid_utf8(**got)) text = std::move(**got);
    }
    // When the asker is gone, the answer goes nowhere.
    request.answer.set_value(std::move(text));
  }
}

boost::asio::awaitable<void> watch_clipboard(ClipboardWatcherArgs args) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  bool baseline = false;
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
    std::optional<std::string> text;
    try {
      text = co_await args.blocking->run(std::move(receive));
    } catch (const std::exception&) {
      continue;  // the worker ended without answering
    }
    if (!text) continue;

    bool changed = false;
    {
      std::lock_guard lock(args.last_clipboard_text->mutex);
      auto& last = args.last_clipboard_text->text;
      if (!baseline || !last || *last != *text) {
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

Result<std::shared_ptr<ClipboardRequestSender>> start_clipboard_worker() {
  return start_clipboard_worker_on(platform::make_clipboard);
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
  }
  // With the worker gone the text is dropped.
  (void)args.requests->set_text(std::move(text.text));
}

void install_clipboard_channel(rtc::DataChannel& channel, ClipboardChannelArgs args) {
  auto shared = std::make_shared<const ClipboardChannelArgs>(std::move(args));
  channel.set_on_message([shared](rtc::DataChannelMessage message) {
    if (auto text = peer::open_session_message(clipboard_channel_label, message.data)) {
      handle_clipboard_message(*shared, *text);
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
