/*
 * Turns lists of command names into permission manifests and resolves the application's capability
 * against them into a table of command keys. The static specs feed permission_manifests, which
 * writes an allow and a deny permission for each command; resolve_grants then follows references
 * from set to set until it reaches single commands. Permission ids have a hyphen where commands
 * have an underscore, while the final keys use the command's own spelling. A reference that cannot
 * be found fails the whole resolution, so no partial table comes out.
 */
#include "context/grants.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "context/app_config.h"

namespace kav::context {

namespace {

// The raw form of one manifest. The pointers refer to string literals, so copying a spec copies no
// text and leaves nothing to free.
struct ManifestSpec {
  const char* key;
  // The plugin's commands as this shell publishes them.
  std::vector<const char*> commands;
  // The default set: commands by name, or (for "core") whole sets by identifier.
  std::vector<const char*> defaults;
  // When true, defaults are full references and are taken as they stand. Left false for "core",
  // "core:path:default" would become "allow-core:path:default", and resolving would fail on the
  // manifest key "allow-core:path".
  bool defaults_are_sets = false;
};

// Makes a permission id: "allow-" and "set_focus" give "allow-set-focus". The capability's entries
// must be written in this form to be found.
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) out.push_back(c == '_' ? '-' : c);
  return out;
}

// A manifest whose default set allows every one of its commands.
ManifestSpec every_command_by_default(const char* key, std::vector<const char*> commands) {
  // The copy must be taken before commands is moved from in the next line.
  std::vector<const char*> defaults = commands;
  return {key, std::move(commands), std::move(defaults)};
}

// Built once, on the first call, and shared by reference afterwards. For webviews and windows the
// default list is shorter than the command list: commands such as "create" or "set_title" get
// permissions but stay out of the default set. A default name that is missing from the commands
// would give an id without a permission, and resolving that set would fail.
const std::vector<ManifestSpec>& manifest_specs() {
  static const std::vector<ManifestSpec> specs = {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"},
       true},
      every_command_by_default(
          "core:app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                       "supports_multiple_windows", "version", "shell_version"}),
      every_command_by_default("core:event", {"emit", "emit_to", "listen", "unlisten"}),
      every_command_by_default("core:image", {"from_bytes", "from_path", "new", "rgba", "size"}),
      every_command_by_default("core:menu", {"append",
                                             "create_default",
                                             "get",
                                             "insert",
                                             "is_checked",
                                             "is_enabled",
                                             "items",
                                             "new",
                                             "popup",
                                             "prepend",
                                             "remove",
                                             "remove_at",
                                             "set_accelerator",
                                             "set_as_app_menu",
                                             "set_as_help_menu_for_nsapp",
                                             "set_as_window_menu",
                                             "set_as_windows_menu_for_nsapp",
                                             "set_checked",
                                             "set_enabled",
                                             "set_icon",
                                             "set_text",
                                             "text"}),
      every_command_by_default("core:path", {"basename", "dirname", "extname", "is_absolute",
                                             "join", "normalize", "resolve", "resolve_directory"}),
      every_command_by_default("core:resources", {"close"}),
      every_command_by_default(
          "core:tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}),
      {"core:webview",
       {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
        "webview_size", "create_webview", "set_webview_size", "set_webview_zoom",
        "clear_all_browsing_data"},
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "set_fullscreen",
        "set_position",
        "set_size",
        "set_title",
        "show",
        "theme",
        "title",
        "unminimize"},
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
      every_command_by_default("process", {"exit", "restart"}),
      every_command_by_default("updater", {"check", "download", "download_and_install", "install"}),
  };
  return specs;
}

// "core:default" brings in the default sets of the core manifests. The window and webview entries
// add commands that those defaults leave out. Restart is named by itself because "process:default"
// would allow exit too.
constexpr std::string_view capability[] = {
    "core:default",
    "core:window:allow-close",
    "core:window:allow-destroy",
    "core:window:allow-set-focus",
    "core:window:allow-set-fullscreen",
    "core:window:allow-show",
    "core:window:allow-unminimize",
    "core:webview:allow-create-webview-window",
    "process:allow-restart",
    "updater:default",
};

// Removes the five characters of "core:", so "core:window" gives "window". "process", "updater"
// and the bare "core" stay whole, as none of them begins with the prefix and its colon.
std::string plugin_name(std::string_view manifest_key) {
  return std::string(manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key);
}

}  // namespace

std::map<std::string, platform::PermissionManifest> permission_manifests() {
  std::map<std::string, platform::PermissionManifest> out;
  for (const ManifestSpec& spec : manifest_specs()) {
    platform::PermissionManifest manifest;
    manifest.default_set.identifier = "default";
    for (const char* command : spec.commands) {
      std::string allow = permission_name("allow-", command);
      std::string deny = permission_name("deny-", command);
      // The two lists are the allowed and the denied commands. They keep the underscores, and the
      // final keys are made from them, so an id never has to be turned back into a command name.
      manifest.permissions[allow] = platform::Permission{allow, {command}, {}};
      manifest.permissions[deny] = platform::Permission{deny, {}, {command}};
    }
    for (const char* entry : spec.defaults) {
      // A command's id is stored without its manifest key, which resolve_grants puts in front
      // later. A set reference already carries its own.
      manifest.default_set.permissions.push_back(
          spec.defaults_are_sets ? std::string(entry) : permission_name("allow-", entry));
    }
    out[spec.key] = std::move(manifest);
  }
  return out;
}

// The span points at a constant array of static storage, so it stays valid for the life of the
// program.
std::span<const std::string_view> capability_permissions() {
  return capability;
}

// Works through a stack of references instead of calling itself: a set pushes its entries, a
// permission adds its commands to keys. For example, "core:default" leads to
// "core:window:default", then to "core:window:allow-title", and ends as "plugin:window|title".
Result<platform::CommandGrants> resolve_grants(
    const std::map<std::string, platform::PermissionManifest>& manifests,
    std::span<const std::string_view> permissions) {
  // A set, so a command reached through several permissions still gives one key.
  std::set<std::string> keys;
  std::set<std::string> seen;
  std::vector<std::string> pending(permissions.begin(), permissions.end());
  while (!pending.empty()) {
    std::string reference = std::move(pending.back());
    pending.pop_back();
    // Handles each reference once, which drops repeats and also ends the loop should two sets name
    // each other.
    if (!seen.insert(reference).second) continue;
    // Splits at the last colon because a manifest key may contain one: "core:window:allow-close"
    // gives "core:window" and "allow-close".
    std::size_t colon = reference.rfind(':');
    if (colon == std::string::npos) return fail("malformed permission " + reference);
    std::string manifest_key = reference.substr(0, colon);
    std::string id = reference.substr(colon + 1);
    auto manifest = manifests.find(manifest_key);
    if (manifest == manifests.end()) return fail("no permission manifest " + manifest_key);
    // The default set is not among the permissions, so it must be recognised here; the lookup
    // below would report it as unknown.
    if (id == manifest->second.default_set.identifier) {
      for (const std::string& entry : manifest->second.default_set.permissions) {
        // Entries are ids of this manifest or full references of another one.
        pending.push_back(entry.find(':') == std::string::npos ? manifest_key + ":" + entry
                                                               : entry);
      }
      continue;
    }
    auto permission = manifest->second.permissions.find(id);
    if (permission == manifest->second.permissions.end()) {
      return fail("unknown permission " + reference);
    }
    for (const std::string& command : permission->second.allow) {
      // Takes the command from the permission and not from the id, so
      // "core:window:allow-set-focus" gives "plugin:window|set_focus" with its underscore.
      keys.insert(fmt::format("plugin:{}|{}", plugin_name(manifest_key), command));
    }
  }
  platform::CommandGrants grants;
  // The star turns the session prefix into a pattern, which lets windows opened at run time use
  // the same commands as the main one. Each key gets its own copy of this grant.
  const platform::CommandGrant grant{
      platform::ExecutionContext::local,
      {std::string(main_window_label), std::string(session_window_prefix) + "*"},
      {}};
  for (const std::string& key : keys) grants[key] = {grant};
  return grants;
}

}  // namespace kav::context
