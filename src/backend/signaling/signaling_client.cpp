#include "backend/signaling/signaling_client.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/task_handle.h"
#include "core/log.h"
#include "core/net/http_client.h"
#include "core/net/websocket_client.h"
#include "core/text/unicode.h"

namespace kav::backend {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "kav_voda_agent::signaling_client";

long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The idle deadline, pushed forward by every message of any kind, control frames included.
struct IdleDeadline {
  explicit IdleDeadline(std::chrono::milliseconds idle_limit) : limit(idle_limit) { touch(); }
  void touch() { ticks.store((Clock::now() + limit).time_since_epoch().count()); }
  Clock::time_point get() const { return Clock::time_point(Clock::duration(ticks.load())); }

  std::chrono::milliseconds limit;
  std::atomic<Clock::rep> ticks{0};
};

asio::awaitable<void> wait_idle(std::shared_ptr<IdleDeadline> deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto due = deadline->get();
    if (Clock::now() >= due) co_return;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> run_signaling_writer(net::WebSocketWriter writer,
                                           Receiver<std::string> queue) {
  for (;;) {
    auto text = co_await queue.recv();
    if (!text) co_return;  // every sender is gone
    // A failed write ends the writer; dropping the receiver closes the queue for every sender.
    if (!co_await writer.write_text(std::move(*text))) co_return;
  }
}

struct IncomingContext {
  const SignalingSender& replies;
  const SignalingSender& handout;
  const Sender<SignalingSender>& connected_tx;
  const Sender<SignalingEvent>& events_tx;
  const ByteBudget& waiting_events;
  const SignalingLimits& limits;
  Clock::time_point start;
  spdlog::logger& log;
  // A connect acknowledgement counts once per connection: each further one would make the
  // agent loop sign and send another device:auth, and log another line.
  bool acknowledged = false;
  bool repeat_warned = false;
};

void handle_text(const std::string& text, IncomingContext& c) {
  if (text.empty()) return;
  if (text[0] == '0') {
    (void)c.replies.send("40");
  } else if (text == "2") {
    (void)c.replies.send("3");
  } else if (text.starts_with("40")) {
    if (c.acknowledged) {
      if (!std::exchange(c.repeat_warned, true)) {
        c.log.warn("Ignoring repeated Socket.IO connect acknowledgements on this connection");
      }
      return;
    }
    c.acknowledged = true;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.start).count();
    c.log.info("Signaling connected after {} ms", elapsed);
    (void)c.connected_tx.send(c.handout);
  } else if (text.starts_with("42")) {
    auto value = json::parse(std::string_view(text).substr(2), {c.limits.max_event_tree});
    if (!value) return;
    auto* array = std::get_if<json::Array>(&value->v);
    if (array == nullptr || array->empty() || !array->front().is_string()) return;
    SignalingEvent event{*array->front().string(),
                         array->size() > 1 ? std::move((*array)[1]) : json::Value{nullptr}};
    event.held = c.waiting_events.charge(sizeof(SignalingEvent) + event.name.capacity() +
                                         json::tree_bytes(event.payload));
    (void)c.events_tx.send(std::move(event));
  }
}

// The weight of a text waiting to be written, its record included: a flood of one-byte
// replies must count too.
std::size_t unsent_weight(const std::string& text) {
  return sizeof(std::string) + text.size();
}

// Lets a send that finds the outgoing queue full drop the connection, from any thread,
// until the task lets go of the connection.
struct UnsentOverflow {
  void drop_connection() {
    std::lock_guard lock(mutex);
    hit = true;
    ws.abort();
  }
  void release() {
    std::lock_guard lock(mutex);
    ws = {};
  }
  bool was_hit() {
    std::lock_guard lock(mutex);
    return hit;
  }

  std::mutex mutex;
  net::WebSocket ws;
  bool hit = false;
};

// Waits until the events in hand leave room for the next message; false when the task
// was cancelled meanwhile.
asio::awaitable<bool> wait_for_room(const ByteBudget& budget) {
  try {
    co_await budget.wait_for_room();
    co_return true;
  } catch (const boost::system::system_error&) {
    co_return false;  // only a cancellation ends the wait early
  }
}

}  // namespace

std::string signaling_url(std::string_view backend_url) {
  std::string_view base = unicode::trim_white_space(backend_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url;
  if (base.starts_with("https://")) {
    url = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    url = "ws://" + std::string(base.substr(7));
  } else if (base.starts_with("wss://") || base.starts_with("ws://")) {
    url = std::string(base);
  } else {
    url = "ws://" + std::string(base);
  }
  return url + "/socket.io/?EIO=4&transport=websocket";
}

asio::awaitable<Status> run_signaling_client(std::string backend_url,
                                             Sender<SignalingSender> connected_tx,
                                             Sender<SignalingEvent> events_tx, Durations durations,
                                             SignalingLimits limits) {
  auto log = log::get(log_target);
  const std::string url = signaling_url(backend_url);
  log->info("Connecting Socket.IO signaling to {}", url);
  const auto start = Clock::now();

  auto deadline = std::make_shared<IdleDeadline>(durations.signaling_idle_timeout);
  net::WebSocketOptions options;
  options.max_message = limits.max_message;
  options.on_control = [deadline] { deadline->touch(); };
  auto ws =
      co_await net::WebSocket::connect(url, options, start + durations.signaling_connect_timeout);
  if (!ws) {
    if (ws.error().text() == net::timed_out_text) {
      co_return fail(fmt::format("Signaling connect timed out after {}s",
                                 whole_seconds(durations.signaling_connect_timeout)));
    }
    co_return std::unexpected(ws.error());
  }
  auto [reader, writer] = ws->split();

  auto overflow = std::make_shared<UnsentOverflow>();
  overflow->ws = *ws;
  auto [queue_tx, queue_rx] = make_queue<std::string>(
      {limits.max_unsent, unsent_weight, [overflow] { overflow->drop_connection(); }});
  // The loop's own sender for its replies, so the writer never sees "all senders gone"
  // while the loop runs; copies of the other one go to the agent loop.
  SignalingSender replies = queue_tx;
  SignalingSender handout = std::move(queue_tx);
  auto writer_task = spawn_task(co_await asio::this_coro::executor,
                                run_signaling_writer(writer, std::move(queue_rx)));

  // Whatever ends the loop, cancellation included: stop the writer and drop the connection
  // without a closing handshake.
  struct Teardown {
    TaskHandle<void>& writer;
    net::WebSocket& ws;
    UnsentOverflow& overflow;
    ~Teardown() {
      writer.cancel();
      ws.abort();
      overflow.release();
    }
  } teardown{writer_task, *ws, *overflow};

  const ByteBudget waiting_events(limits.max_waiting_events);
  IncomingContext context{replies,        handout, connected_tx, events_tx,
                          waiting_events, limits,  start,        *log};
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // Past the budget of waiting events nothing more is read (the backend's messages wait
    // in the network) until the loop has taken some; the idle limit counts reading only.
    std::variant<Result<std::optional<net::WebSocketMessage>>, std::monostate> next{
        std::monostate{}};
    if (co_await wait_for_room(waiting_events)) {
      deadline->touch();
      next = co_await (reader.read() || wait_idle(deadline));
    }
    // A cancelled read drops the connection and answers an error; the task's cancellation
    // comes first, without a log.
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      // The writer ends before the task reports its end, so every sender handed out
      // answers the closed-queue error from then on; the join must not be cancelled too.
      co_await asio::this_coro::reset_cancellation_state();
      co_await asio::this_coro::throw_if_cancelled(false);
      writer_task.cancel();
      ws->abort();
      co_await writer_task.join();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (next.index() == 1) {
      log->warn("No data from the signaling server for {}s, reconnecting",
                whole_seconds(durations.signaling_idle_timeout));
      break;
    }
    auto& message = std::get<0>(next);
    if (!message) {
      if (overflow->was_hit()) {
        log->warn(
            "The signaling server reads nothing: more than {} bytes wait to be sent, "
            "reconnecting",
            limits.max_unsent);
      } else {
        log->warn("WebSocket read error: {}", message.error().text());
      }
      break;
    }
    if (!*message) break;  // the peer's close message, then the stream's end
    if ((*message)->text) handle_text((*message)->data, context);
  }
  // Stop the writer and wait for it, so that every sender handed out fails from now on.
  writer_task.cancel();
  ws->abort();
  co_await writer_task.join();
  co_return Status{};
}

}  // namespace kav::backend
