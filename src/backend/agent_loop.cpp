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

#include "backend/app_sign.h"
#include "core/log.h"
#include "core/task_handle.h"
#include "platform/monitor_json.h"
#include "platform/process_elevation.h"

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

// The next item; a queue whose senders are all gone is passed over (the wait never ends by
// itself, only by cancellation).
template <class T>
asio::awaitable<T> next_item(Receiver<T>& rx) {
  auto item = co_await rx.recv();
  if (item) co_return std::move(*item);
  asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  throw boost::system::system_error(asio::error::operation_aborted);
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

      for (bool serving = true; serving;) {
        // Every source is looked at without waiting first, from a random one on, so none
        // has priority: a steady flow of events cannot hold off the reconnect signal or the
        // task's end.
        std::optional<Ready> ready;
        const int first = static_cast<int>(random() % 6);
        for (int i = 0; i < 6 && !ready; ++i) {
          switch ((first + i) % 6) {
            case 0:
              if (auto s = connected_rx.try_recv())
                ready.emplace(std::in_place_index<0>, std::move(*s));
              break;
            case 1:
              if (auto e = events_rx.try_recv())
                ready.emplace(std::in_place_index<1>, std::move(*e));
              break;
            case 2:
              if (auto id = start.peer_closed_rx.try_recv())
                ready.emplace(std::in_place_index<2>, std::move(*id));
              break;
            case 3:
              if (Clock::now() >= next_tick) ready.emplace(std::in_place_index<3>);
              break;
            case 4:
              if (start.reconnect->try_wait()) ready.emplace(std::in_place_index<4>, true);
              break;
            case 5:
              if (task.finished()) ready.emplace(std::in_place_index<5>, co_await task.join());
              break;
          }
        }
        if (!ready) {
          std::variant<SignalingSender, SignalingEvent, std::string, std::monostate, std::monostate,
                       Result<Status>>
              any;
          try {
            any = co_await (next_item(connected_rx) || next_item(events_rx) ||
                            next_item(start.peer_closed_rx) || sleep_until(next_tick) ||
                            start.reconnect->wait() || task.join());
          } catch (const asio::multiple_exceptions&) {
            // Only a cancellation of the loop's own task makes every source fail.
            throw boost::system::system_error(asio::error::operation_aborted);
          }
          switch (any.index()) {
            case 0:
              ready.emplace(std::in_place_index<0>, std::move(std::get<0>(any)));
              break;
            case 1:
              ready.emplace(std::in_place_index<1>, std::move(std::get<1>(any)));
              break;
            case 2:
              ready.emplace(std::in_place_index<2>, std::move(std::get<2>(any)));
              break;
            case 3:
              ready.emplace(std::in_place_index<3>);
              break;
            case 4:
              ready.emplace(std::in_place_index<4>, true);
              break;
            default:
              ready.emplace(std::in_place_index<5>, std::move(std::get<5>(any)));
              break;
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
