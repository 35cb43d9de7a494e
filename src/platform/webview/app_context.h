#pragma once

// The fixed description of the application that the web-view shell is built with:
// identity, windows, shell-command grants, plugin settings and the embedded UI. The
// shell defines the record; the application's context folder fills it in.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/webview/embedded_assets.h"

namespace kav::platform {

// An image as the window system takes it: 4 bytes per pixel in the order red, green,
// blue, alpha, rows from the top.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const Image&) const = default;
};

// One window. Sizes are logical (DPI-independent) pixels. Every member not set by the
// application keeps the shell's default given here.
struct WindowConfig {
  std::string label = "main";
  // An application-relative URL served from the asset table.
  std::string url = "index.html";
  std::string title = "Application";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // No content-security policy is sent when empty.
  std::optional<std::string> content_security_policy;
  // Whether the shell's global interface object is injected into the page.
  bool with_global_api = false;
  // Where the front-end build output came from, and the development server address.
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  // Plugin settings by plugin name, each a JSON object in its own key order.
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  // "major.minor.patch", then "-pre" and "+build" when present.
  std::string text() const;
  // Accepts only the semantic-version form (no leading zeros, no blanks).
  static Result<SemanticVersion> parse(std::string_view text);

  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Where a call of a shell command has to come from for a grant to apply.
enum class ExecutionContext {
  // Content that the application serves itself (its embedded assets).
  local,
  // A remote page.
  remote,
};

// One grant of one shell command: the calling window's label must match one of the
// window patterns ("*" matches any sequence of characters), or the webview's label
// one of the webview patterns.
struct CommandGrant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;

  bool operator==(const CommandGrant&) const = default;
};

// Keyed by "plugin:" + plugin name + "|" + command name.
using CommandGrants = std::map<std::string, std::vector<CommandGrant>>;

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

// A plugin's published permissions: its default set and an allow- and a deny-
// permission for each command.
struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
};

struct AppContext {
  AppConfig config;
  EmbeddedAssetTable assets;
  std::optional<Image> default_window_icon;
  PackageInfo package_info;
  std::map<std::string, PermissionManifest> permission_manifests;
  CommandGrants allowed_commands;
  CommandGrants denied_commands;
};

}  // namespace kav::platform
