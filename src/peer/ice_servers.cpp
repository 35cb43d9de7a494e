#include "peer/ice_servers.h"

#include <fmt/format.h>

namespace kav::peer {

namespace {

constexpr std::string_view record_name = "struct IceServerConfig";

std::unexpected<Error> refuse(const Error& reason) {
  return fail(fmt::format("invalid {}: {}", record_name, reason.long_form()));
}

}  // namespace

Result<IceServerConfig> read_ice_server_config(const json::Value& value) {
  auto reader = json::RecordReader::open(value, {"urls", "username", "credential"});
  if (!reader) return refuse(reader.error());
  auto urls = reader->required(0);
  if (!urls) return refuse(urls.error());
  auto username = reader->optional_string(1);
  if (!username) return refuse(username.error());
  auto credential = reader->optional_string(2);
  if (!credential) return refuse(credential.error());
  return IceServerConfig{**urls, std::move(*username), std::move(*credential)};
}

Result<std::vector<IceServerConfig>> read_ice_servers(const json::Value& value) {
  const json::Array* items = value.array();
  if (items == nullptr) return fail(fmt::format("expected an array of {}", record_name));
  std::vector<IceServerConfig> servers;
  servers.reserve(items->size());
  for (const json::Value& item : *items) {
    auto server = read_ice_server_config(item);
    if (!server) return fail(server.error());
    servers.push_back(std::move(*server));
  }
  return servers;
}

rtc::IceServer to_rtc_ice_server(const IceServerConfig& config) {
  rtc::IceServer server;
  if (const std::string* url = config.urls.string()) {
    server.urls.push_back(*url);
  } else if (const json::Array* urls = config.urls.array()) {
    for (const json::Value& item : *urls) {
      if (const std::string* text = item.string()) server.urls.push_back(*text);
    }
  }
  server.username = config.username.value_or("");
  server.credential = config.credential.value_or("");
  return server;
}

std::vector<rtc::IceServer> to_rtc_ice_servers(const std::vector<IceServerConfig>& configs) {
  std::vector<rtc::IceServer> servers;
  servers.reserve(configs.size());
  for (const auto& config : configs) servers.push_back(to_rtc_ice_server(config));
  return servers;
}

}  // namespace kav::peer
