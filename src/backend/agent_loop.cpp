#include "backend/agent_loop.h"

#include <chrono>
#include <exception>
#include <random>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/signing/app_sign.h"
#include "core/async/async_signal.h"
#include "core/async/task_handle.h"
#include "core/log.h"
#include "platform/capture/monitor_json.h"
#include "platform/system/process_elevation.h"

namespace kav::backend {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view peer_lost_reason = "Connection to the support agent was lost";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for the next item and parks it in `held`. The serve phase waits on all its sources at
// once and keeps only the first result, so a wait that completes in the same moment as
// another would lose its item if it handed it back; parked, the item is handled next round.
// A queue whose senders are all gone is passed over (the wait never ends by itself, only by
// cancellation).
template <class T>
asio::awaitable<void> park_next_item(Receiver<T>& rx, std::optional<T>& held) {
  if (auto item = co_await rx.recv()) {
    held = std::move(item);
    co_return;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> park_signal(AsyncSignal& signal, bool& held) {
  co_await signal.wait();
  held = true;
}

asio::awaitable<void> park_task_end(const TaskHandle<Status>& task,
                                    std::optional<Result<Status>>& held) {
  held = co_await task.join();
}

// A parked item, else the queue's next one, without waiting.
template <class T>
std::optional<T> take(std::optional<T>& held, Receiver<T>& rx) {
  if (held) return std::exchange(held, std::nullopt);
  return rx.try_recv();
}

// One source's item, as the serve phase handles it.
using Ready = std::variant<SignalingSender, SignalingEvent, std::string, std::monostate /*tick*/,
                           bool /*reconnect*/, Result<Status> /*task end*/>;

}  // namespace

nlohmann::json device_auth_payload(const std::string& device_token, bool is_elevated,
                                   const std::vector<platform::MonitorInfo>& monitors) {
  const auto signature = sign_app_request("SOCKET", "device:auth", sha256_hex(device_token));
  return nlohmann::json{{"deviceToken", device_token},
                        {"isElevated", is_elevated},
                        {"monitors", platform::monitors_to_json(monitors)},
                        {"sig", signature_tree(signature)}};
}

nlohmann::json device_heartbeat_payload(bool is_elevated,
                                        const std::vector<platform::MonitorInfo>& monitors) {
  return nlohmann::json{{"isElevated", is_elevated},
                        {"monitors", platform::monitors_to_json(monitors)}};
}

asio::awaitable<void> run_agent_loop(app::AgentTaskStart start, AgentLoopServices services) {
  auto log = log::get("kav_voda_agent");
  auto& runtime = *start.state;
  const auto& durations = services.durations;
  const auto is_elevated = services.is_elevated
                               ? services.is_elevated
                               : std::function<bool()>(platform::is_process_elevated);
  std::minstd_rand random(std::random_device{}());

  for (;;) {
    // Register.
    if (auto registered = co_await register_device(runtime, services.registration); !registered) {
      log->warn("Registration error: {}", registered.error().text());
      {
        auto state = co_await runtime.lock();
        state->connection_state = std::string(app::connection_state::offline);
        state->last_error = registered.error().text();
      }
      try {
        co_await (sleep_for(durations.registration_retry_pause) || start.reconnect->wait());
      } catch (const asio::multiple_exceptions&) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      continue;
    }

    std::string backend_url;
    std::string device_token;
    std::vector<platform::MonitorInfo> monitors;
    {
      auto state = co_await runtime.lock();
      backend_url = state->config.backend_url;
      device_token = state->config.device_token.value_or("");
      monitors = platform::copy_monitor_list(state->monitors);
    }

    {
      auto [connected_tx, connected_rx] = make_queue<SignalingSender>();
      auto [events_tx, events_rx] = make_queue<SignalingEvent>();
      auto task = spawn_task(co_await asio::this_coro::executor,
                             run_signaling_client(backend_url, std::move(connected_tx),
                                                  std::move(events_tx), durations));
      // The loop itself never ends; should its task be cancelled, the connection goes with it.
      struct CancelOnUnwind {
        TaskHandle<Status>& task;
        ~CancelOnUnwind() {
          if (std::uncaught_exceptions() > 0) task.cancel();
        }
      } cancel_on_unwind{task};
      // The heartbeat grid starts now; the first tick is due at once.
      Clock::time_point next_tick = Clock::now();

      // What a wait took while another source completed first, for the next round.
      std::optional<SignalingSender> held_sender;
      std::optional<SignalingEvent> held_event;
      std::optional<std::string> held_closed;
      bool held_reconnect = false;
      std::optional<Result<Status>> held_end;

      for (bool serving = true; serving;) {
        // Every source is looked at without waiting first, from a random one on, so none
        // has priority: a steady flow of events cannot hold off the reconnect signal or the
        // task's end. Only when none is ready does the loop wait for all of them at once.
        std::optional<Ready> ready;
        while (!ready) {
          const int first = static_cast<int>(random() % 6);
          for (int i = 0; i < 6 && !ready; ++i) {
            switch ((first + i) % 6) {
              case 0:
                if (auto s = take(held_sender, connected_rx))
                  ready.emplace(std::in_place_index<0>, std::move(*s));
                break;
              case 1:
                if (auto e = take(held_event, events_rx))
                  ready.emplace(std::in_place_index<1>, std::move(*e));
                break;
              case 2:
                if (auto id = take(held_closed, start.peer_closed_rx))
                  ready.emplace(std::in_place_index<2>, std::move(*id));
                break;
              case 3:
                if (Clock::now() >= next_tick) ready.emplace(std::in_place_index<3>);
                break;
              case 4:
                if (std::exchange(held_reconnect, false) || start.reconnect->try_wait())
                  ready.emplace(std::in_place_index<4>, true);
                break;
              case 5:
                if (held_end) {
                  ready.emplace(std::in_place_index<5>, *std::exchange(held_end, std::nullopt));
                } else if (task.finished()) {
                  ready.emplace(std::in_place_index<5>, co_await task.join());
                }
                break;
            }
          }
          if (ready) break;
          try {
            co_await (park_next_item(connected_rx, held_sender) ||
                      park_next_item(events_rx, held_event) ||
                      park_next_item(start.peer_closed_rx, held_closed) || sleep_until(next_tick) ||
                      park_signal(*start.reconnect, held_reconnect) ||
                      park_task_end(task, held_end));
          } catch (const asio::multiple_exceptions&) {
            // Only a cancellation of the loop's own task makes every source fail.
            throw boost::system::system_error(asio::error::operation_aborted);
          }
        }

        switch (ready->index()) {
          case 0: {
            auto sender = std::get<0>(std::move(*ready));
            (void)send_signaling_event(sender, "device:auth",
                                       device_auth_payload(device_token, is_elevated(), monitors));
            auto state = co_await runtime.lock();
            state->signaling_tx = std::move(sender);
            state->connection_state = std::string(app::connection_state::online);
            state->last_error.reset();
            break;
          }
          case 1: {
            auto event = std::get<1>(std::move(*ready));
            if (services.handle_event) {
              co_await services.handle_event(start.state, start.peer_closed_tx, std::move(event));
            }
            break;
          }
          case 2: {
            const std::string id = std::get<2>(std::move(*ready));
            auto state = co_await runtime.lock();
            if (state->active_session && state->active_session->session_id == id) {
              log->warn("Peer for session {} closed; ending the session", id);
              if (state->signaling_tx) {
                (void)send_signaling_event(*state->signaling_tx, "session:terminate",
                                           {{"reason", peer_lost_reason}, {"sessionId", id}});
              }
              state->active_session.reset();
              if (auto live = std::exchange(state->live_session, nullptr)) {
                co_await services.session_host->close_host_session(std::move(live));
              }
              state->connection_state = std::string(app::connection_state::online);
            }
            break;
          }
          case 3: {
            next_tick += durations.heartbeat_interval;  // missed ticks follow back to back
            auto state = co_await runtime.lock();
            if (state->signaling_tx) {
              (void)send_signaling_event(*state->signaling_tx, "device:heartbeat",
                                         device_heartbeat_payload(is_elevated(), state->monitors));
            }
            break;
          }
          case 4:
            task.cancel();  // not waited for
            serving = false;
            break;
          case 5: {
            const auto& ended = std::get<5>(*ready);
            if (ended && *ended) {
              log->warn("Signaling connection closed, reconnecting");
            } else {
              log->warn("Signaling connection failed: {}",
                        ended ? ended->error().long_form() : ended.error().long_form());
            }
            serving = false;
            break;
          }
        }
        // A task that ended while a source was handled ends the phase without a word.
        if (serving && task.finished()) serving = false;
      }

      // Tear down.
      {
        auto state = co_await runtime.lock();
        state->signaling_tx.reset();
        state->connection_state = std::string(app::connection_state::offline);
        if (auto live = std::exchange(state->live_session, nullptr)) {
          co_await services.session_host->close_host_session(std::move(live));
        }
        state->active_session.reset();
      }
      co_await sleep_for(durations.reconnect_pause);
    }  // the timer, the task handle, both receivers and the copies go here
  }
}

}  // namespace kav::backend
