#include "backend/device_registration.h"

#include <fmt/format.h>

#include "backend/signaling/signaling_payloads.h"
#include "backend/signing/app_sign.h"
#include "backend/signing/signed_request.h"
#include "build_info.h"
#include "core/log.h"
#include "core/net/http_client.h"
#include "core/net/http_status.h"
#include "core/settings.h"
#include "core/text/json.h"
#include "core/text/unicode.h"
#include "platform/capture/monitor_json.h"
#include "platform/system/host_name.h"
#include "platform/system/process_elevation.h"

namespace kav::backend {

namespace {

constexpr std::string_view os_version = "Windows Desktop (x64)";

// The cast drops the fraction: 1500 ms reads as "1s" and 300 ms as "0s".
std::string timed_out(std::chrono::milliseconds timeout) {
  return fmt::format("Device registration timed out after {}s",
                     std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

}  // namespace

RegistrationEnvironment default_registration_environment() {
  return RegistrationEnvironment{
      .is_elevated = [] { return platform::is_process_elevated(); },
      .host_name = [] { return platform::resolve_host_name(); },
      .save_config = [](const app::PersistedAgentConfig& c) { return app::save_agent_config(c); },
      .timeout = Durations{}.registration_timeout,
  };
}

std::string registration_body(const std::string& hardware_fingerprint, const std::string& host_name,
                              bool is_elevated, const std::vector<platform::MonitorInfo>& monitors,
                              const std::string& organization_slug) {
  // This JSON type keeps its keys sorted, so the order of the assignments below does not decide
  // the order in the text.
  nlohmann::json body = nlohmann::json::object();
  body["agentVersion"] = build::version;
  body["hardwareFingerprint"] = hardware_fingerprint;
  body["hostname"] = host_name;
  body["isElevated"] = is_elevated;
  body["monitors"] = platform::monitors_to_json(monitors);
  body["organizationSlug"] = organization_slug;
  body["osVersion"] = os_version;
  return json::dump_tree(body);
}

boost::asio::awaitable<Status> register_device(app::SharedAgentRuntime& runtime,
                                               const RegistrationEnvironment& environment) {
  for (;;) {
    std::string backend_url;
    std::string organization_slug;
    std::string fingerprint;
    std::vector<platform::MonitorInfo> monitors;
    {
      // Copies are taken so that the lock is free during the exchange; otherwise other users of
      // the state would wait for up to the whole timeout.
      auto state = co_await runtime.lock();
      backend_url = state->config.backend_url;
      organization_slug = state->config.organization_slug;
      fingerprint = state->config.hardware_fingerprint;
      monitors = platform::copy_monitor_list(state->monitors);
    }

    std::string body = registration_body(fingerprint, environment.host_name(),
                                         environment.is_elevated(), monitors, organization_slug);
    // Joined as plain text: a base ending in "/" gives a path that starts with "//".
    const std::string url = backend_url + "/api/devices/register";
    // The hash must be taken from the exact text that is sent, and before that text is moved into
    // the request. Each pass signs anew, since the address may differ.
    const auto signature = sign_app_request("POST", signing_path(url), sha256_hex(body));
    net::HttpRequest request{.method = "POST", .url = url};
    request.headers.emplace_back("content-type", "application/json");
    for (auto& header : signature_headers(signature)) request.headers.push_back(std::move(header));
    request.body = std::move(body);

    auto response =
        co_await net::send_http_request(std::move(request), {.timeout = environment.timeout});
    if (!response) {
      // A timeout is told apart by its text and reworded to name the registration; other transport
      // errors pass through unchanged.
      if (response.error().text() == net::timed_out_text)
        co_return fail(timed_out(environment.timeout));
      co_return fail(response.error().text());
    }
    // The status is judged before the body, so a refusal is reported by its status even when its
    // body could not be read.
    if (response->status < 200 || response->status > 299) {
      // A body that could not be read in time, or at all, is an empty one; a long one (a
      // web server's error page) is cut, as it goes to the status and the log.
      const std::string text = unicode::decode_utf8_lossy(response->body.value_or(std::string()));
      co_return fail(fmt::format("Device registration failed ({}): {}",
                                 net::status_text(response->status),
                                 unicode::cut_code_points(text, error_body_code_points)));
    }
    // Here the body is needed, so failing to read it fails the registration.
    if (!response->body) {
      if (response->body.error().text() == net::timed_out_text)
        co_return fail(timed_out(environment.timeout));
      co_return fail(response->body.error().text());
    }
    auto record = read_register_device_response(*response->body);
    if (!record) co_return fail(record.error().text());

    auto state = co_await runtime.lock();
    // The backend was switched while the answer was on its way: the old backend's token
    // must never reach the new one. Register again, with the backend now set.
    if (state->config.backend_url != backend_url) {
      log::get("kav_voda_agent")
          ->info("The backend changed during registration; registering with the new one");
      // Leaving the pass destroys the lock guard, so the next pass can take the lock again.
      continue;
    }
    // The state is changed before the save, so a failed save answers an error while the new
    // identity stays in memory and last_error is already cleared.
    state->config.device_id = record->device_id;
    state->config.kav_id = record->kav_id;
    state->config.device_token = record->device_token;
    state->last_error.reset();
    // Saved while the lock is held, so no other writer of the configuration can interleave.
    if (auto saved = environment.save_config(state->config); !saved) {
      co_return fail(saved.error().text());
    }
    log::get("kav_voda_agent")
        ->info("Registered with Kav Connect backend. Device ID: {}", record->kav_id);
    co_return Status{};
  }
}

}  // namespace kav::backend
