/*
 * Builds a two-element JSON array from an event name and its payload, puts 42 in front and sends
 * the text to the outgoing queue.
 */
#include "app/signaling_event.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/text/json.h"

namespace kav::app {

Status send_signaling_event(const SignalingSender& tx, std::string_view name,
                            nlohmann::json payload) {
  nlohmann::json packet = nlohmann::json::array({std::string(name), std::move(payload)});
  if (auto sent = tx.send("42" + json::dump_tree(packet)); !sent) {
    return fail(fmt::format("Signaling outbound channel closed: {}", sent.error().text()));
  }
  return {};
}

}  // namespace kav::app
