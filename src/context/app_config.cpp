/*
 * Builds the application's configuration and package information from constants and the build
 * version. app_config joins the pieces, putting the main window in the window list and the updater
 * settings under the plugin key "updater". Each call builds a new value, so a caller may change
 * its copy without affecting others.
 */
#include "context/app_config.h"

#include "build_info.h"
#include "context/context_settings.h"
#include "core/panic.h"

namespace kav::context {

// The label ties this window to the command grants, which name it and the session prefix; a window
// with some other label is not covered by them.
platform::WindowConfig main_window() {
  platform::WindowConfig window;
  window.label = std::string(main_window_label);
  window.url = "index.html";
  window.title = std::string(product_name);
  window.width = 1000;
  window.height = 700;
  window.min_width = 720;
  window.min_height = 560;
  window.center = true;
  return window;
}

// The path goes through the latest release and carries no version, so a new release is found
// without a change to the address.
std::string updater_endpoint() {
  return std::string("https://") + settings::updater_host + "/" + settings::updater_owner +
         "/kav-connect-releases/releases/latest/download/latest.json";
}

nlohmann::ordered_json updater_settings() {
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({updater_endpoint()});
  updater["pubkey"] = settings::updater_pubkey;
  updater["windows"] = nlohmann::ordered_json::object({{"installMode", "passive"}});
  return updater;
}

platform::AppConfig app_config() {
  platform::AppConfig config;
  config.product_name = std::string(product_name);
  config.version = build::version;
  config.identifier = std::string(identifier);
  config.windows = {main_window()};
  config.content_security_policy = std::nullopt;
  config.with_global_api = false;
  config.frontend_dist = "ui";
  config.dev_url = "http://127.0.0.1:1420";
  config.bundle_icons = {"icons/32x32.png",      "icons/64x64.png", "icons/128x128.png",
                         "icons/128x128@2x.png", "icons/icon.png",  "icons/icon.ico"};
  config.plugins = nlohmann::ordered_json::object();
  config.plugins["updater"] = updater_settings();
  return config;
}

// Parses the version that app_config keeps as text. Both start from the same build constant, so
// they agree.
platform::PackageInfo package_info() {
  auto version = platform::SemanticVersion::parse(build::version);
  // The version is the project's own constant; it always parses.
  if (!version) panic(version.error().long_form());
  return platform::PackageInfo{std::string(product_name), *version, "Quillan Labs",
                               "Kav Connect Windows Remote Support Agent", "kav-desk-agent"};
}

}  // namespace kav::context
