#include "session/call_signals.h"

#include <chrono>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text/json.h"
#include "core/text/unicode.h"
#include "session/host_session.h"
#include "stream/call_signal_queue.h"

namespace kav::session {

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

long long whole_ms(Clock::duration elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// The lock ends with this coroutine, while the caller's shared_ptr copy keeps the session alive
// even if it is taken out of the runtime meanwhile. Null means no live session.
awaitable<std::shared_ptr<HostSession>> copy_live_session(app::SharedAgentRuntime& runtime) {
  auto state = co_await runtime.lock();
  co_return state->live_session;
}

}  // namespace

std::string call_signal_kind(std::string_view message) {
  // In an 80-byte message with a two-byte character at bytes 59 and 60, byte 60 is a continuation
  // byte, so end drops to 59 and the whole character is left out.
  std::size_t end = std::min<std::size_t>(60, message.size());
  // Back off to a character boundary: never stop inside a multi-byte sequence.
  while (end > 0 && end < message.size() &&
         (static_cast<unsigned char>(message[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  const std::string_view head = message.substr(0, end);
  std::size_t quote = std::string_view::npos;
  std::size_t from = 0;
  // For {"type":"call_offer"} the quotes sit at 1, 6 and 8, so the excerpt starts at 9 and stops
  // before the quote at 19. For {"id":"x","type":"call_offer"} it is "x" instead.
  for (int i = 0; i < 3; ++i) {
    quote = head.find('"', from);
    if (quote == std::string_view::npos) return "?";
    from = quote + 1;
  }
  const std::size_t next = head.find('"', from);
  return std::string(head.substr(from, next == std::string_view::npos ? next : next - from));
}

void add_call_signal_command_rows(app::CommandTable& table) {
  table.add({"send_call_signal", app::RunsOn::task, nullptr,
             [](const app::CommandCall& call) -> awaitable<app::Outcome> {
               const auto started = Clock::now();
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               auto message = call.text("message");
               if (!message) co_return app::failure(message);
               auto session = co_await copy_live_session(**state);
               const auto lock_ms = whole_ms(Clock::now() - started);
               if (!session) co_return app::Outcome::error("No active session");
               if (!stream::is_call_signal(*message)) {
                 co_return app::Outcome::error("only call_* messages may be sent");
               }
               if (!session->control_channel) co_return app::Outcome::error("No active session");
               if (auto sent = session->control_channel->sender->send(*message); !sent) {
                 co_return app::Outcome::error(sent.error().text());
               }
               log::get("kav_voda_agent")
                   ->debug("call signal {} sent (lock {} ms, total {} ms)",
                           call_signal_kind(*message), lock_ms, whole_ms(Clock::now() - started));
               co_return app::Outcome::null();
             }});

  table.add({"take_call_signals", app::RunsOn::task, nullptr,
             [](const app::CommandCall& call) -> awaitable<app::Outcome> {
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               auto session = co_await copy_live_session(**state);
               std::vector<std::string> texts;
               if (session) texts = session->call_signal_queue->take_all();
               json::Writer out;
               out.begin_array();
               for (const auto& text : texts) out.string(text);
               out.end_array();
               co_return app::Outcome::json(out.take());
             }});
}

}  // namespace kav::session
