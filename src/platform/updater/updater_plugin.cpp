#include "platform/updater/updater_plugin.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>

#include "core/async/runtime.h"
#include "core/async/spawn.h"
#include "core/text/json.h"

namespace kav::platform {

namespace {

using updater::Release;

// The releases the page knows by resource id, each with its verified package (the file it
// was verified from) once there.
struct UpdaterState {
  std::mutex mutex;
  std::uint32_t next_rid = 1;
  struct Entry {
    Release release;
    std::shared_ptr<updater::VerifiedPackage> package;
  };
  std::map<std::uint32_t, Entry> entries;
};

std::string release_answer(std::uint32_t rid, const std::string& current, const Release& release) {
  json::Writer out;
  out.begin_object();
  out.key("rid").u64(rid);
  out.key("currentVersion").string(current);
  out.key("version").string(release.version);
  out.key("date");
  release.pub_date ? out.string(*release.pub_date) : out.null();
  out.key("body");
  release.notes ? out.string(*release.notes) : out.null();
  out.key("rawJson").value(nlohmann::json::parse(release.raw_json));
  out.end_object();
  return out.take();
}

Result<std::uint32_t> rid_of(const UiCall& call) {
  const json::Value* args = call.json_args();
  const json::Value* rid = args ? args->find("rid") : nullptr;
  auto* value = rid ? std::get_if<std::uint64_t>(&rid->v) : nullptr;
  if (value == nullptr || *value > UINT32_MAX) return fail("the update's resource id is missing");
  return static_cast<std::uint32_t>(*value);
}

// The progress channel of a download, when the page gave one.
std::optional<ChannelSender> events_of(const UiCall& call, const AppHandle& app) {
  const json::Value* args = call.json_args();
  const json::Value* channel = args ? args->find("onEvent") : nullptr;
  if (channel == nullptr || !channel->is_string()) return std::nullopt;
  auto sender = app.channel(call.webview, *channel->string());
  if (!sender) return std::nullopt;
  return *sender;
}

void send(const std::optional<ChannelSender>& events, const std::string& message) {
  if (events) (void)events->send(message);  // a closed page does not stop the download
}

boost::asio::awaitable<Status> download(std::shared_ptr<UpdaterState> state,
                                        updater::UpdaterConfig config, std::uint32_t rid,
                                        std::optional<ChannelSender> events,
                                        updater::UpdaterLimits limits) {
  Release release;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->entries.find(rid);
    if (it == state->entries.end()) co_return fail("the update is unknown");
    release = it->second.release;
  }
  send(events, R"({"event":"Started","data":{"contentLength":null}})");
  auto package = co_await updater::download_verified(config, release, limits);
  if (!package) co_return fail(package.error());
  send(events,
       fmt::format(R"({{"event":"Progress","data":{{"chunkLength":{}}}}})", (*package)->size()));
  send(events, R"({"event":"Finished"})");
  std::lock_guard lock(state->mutex);
  auto it = state->entries.find(rid);
  if (it == state->entries.end()) co_return fail("the update is unknown");
  it->second.package = std::move(*package);  // a package downloaded before goes
  co_return Status{};
}

Status install(const std::shared_ptr<UpdaterState>& state, const updater::UpdaterConfig& config,
               std::uint32_t rid) {
  std::lock_guard lock(state->mutex);
  auto it = state->entries.find(rid);
  if (it == state->entries.end()) return fail("the update is unknown");
  if (!it->second.package) return fail("the update has not been downloaded");
  return updater::install_package(config, it->second.release, *it->second.package);
}

void answer(Responder responder, const Status& status) {
  if (status) {
    std::move(responder).null();
  } else {
    std::move(responder).error(status.error().long_form());
  }
}

}  // namespace

Plugin updater_plugin(updater::UpdaterLimits limits) {
  updater::sweep_package_folders(limits.download_folder);
  auto state = std::make_shared<UpdaterState>();
  Plugin plugin;
  plugin.name = "updater";
  plugin.invoke = [state, limits](std::string_view command, UiCall call, const AppHandle& app) {
    auto config = updater::UpdaterConfig::from_settings(
        app.context().config.plugins.value("updater", nlohmann::ordered_json::object()));
    if (!config) {
      std::move(call.responder).error(config.error().long_form());
      return;
    }
    if (command == "check") {
      auto current = app.context().package_info.version;
      spawn(runtime().get_executor(),
            [state, config = *config, current, limits,
             responder = std::move(call.responder)]() mutable -> boost::asio::awaitable<void> {
              auto found = co_await updater::check_for_update(config, current, limits);
              if (!found) {
                std::move(responder).error(found.error().long_form());
                co_return;
              }
              if (!*found) {
                std::move(responder).null();
                co_return;
              }
              std::uint32_t rid;
              {
                std::lock_guard lock(state->mutex);
                rid = state->next_rid++;
                state->entries[rid] = {**found, nullptr};
              }
              std::move(responder).json(release_answer(rid, current.text(), **found));
            });
      return;
    }
    auto rid = rid_of(call);
    if (!rid) {
      std::move(call.responder).error(rid.error().text());
      return;
    }
    if (command == "install") {
      answer(std::move(call.responder), install(state, *config, *rid));
      return;
    }
    if (command == "download" || command == "download_and_install") {
      bool and_install = command == "download_and_install";
      spawn(
          runtime().get_executor(),
          [state, config = *config, rid = *rid, events = events_of(call, app), limits, and_install,
           responder = std::move(call.responder)]() mutable -> boost::asio::awaitable<void> {
            auto done = co_await download(state, config, rid, events, limits);
            if (done && and_install) done = install(state, config, rid);
            answer(std::move(responder), done);
          });
      return;
    }
    std::move(call.responder).error(fmt::format("plugin:updater|{} is not supported", command));
  };
  return plugin;
}

}  // namespace kav::platform
