#include "context/grants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/webview/shell_acl.h"

namespace kav::context {
namespace {

// Resolves the table afresh for each caller. A failed resolution is recorded as a test failure and
// yields an empty table, so the caller goes on and fails its own expectations instead of reading a
// missing value.
platform::CommandGrants table() {
  auto grants = resolve_grants(permission_manifests(), capability_permissions());
  EXPECT_TRUE(grants.has_value());
  return grants.value_or(platform::CommandGrants{});
}

TEST(Grants, ResolveToExactlyTheGrantedKeys) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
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
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
        "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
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
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "set_fullscreen",
        "show",
        "theme",
        "title",
        "unminimize"}},
  };
  std::vector<std::string> want;
  for (const auto& [plugin, commands] : expected) {
    // Builds the key under which a grant is stored: plugin "tray" and command "new" give
    // "plugin:tray|new".
    for (const auto& c : commands) want.push_back("plugin:" + plugin + "|" + c);
  }
  // `got` keeps the table's own iteration order and the final comparison is order-sensitive, so
  // the table itself must iterate in ascending key order.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  platform::CommandGrants grants = table();
  for (const auto& [key, list] : grants) {
    got.push_back(key);
    // Must stay an ASSERT, because list[0] is read next and an empty list has none. A second entry
    // for the same key fails here too.
    ASSERT_EQ(list.size(), 1u) << key;
    EXPECT_EQ(list[0].context, platform::ExecutionContext::local);
    EXPECT_THAT(list[0].windows, ::testing::ElementsAre("main", "session-*"));
    EXPECT_TRUE(list[0].webviews.empty());
  }
  // Guards the hand-written list itself: 8 app, 4 event, 5 image, 22 menu, 8 path, 1 process, 1
  // resources, 12 tray, 4 updater, 5 webview and 34 window commands make 104.
  EXPECT_EQ(want.size(), 104u);
  EXPECT_EQ(got, want);
}

TEST(Grants, ManifestsPublishAnAllowAndADenyPerCommand) {
  auto manifests = permission_manifests();
  EXPECT_EQ(manifests.size(), 12u);
  const platform::PermissionManifest& window = manifests.at("core:window");
  // The permission identifier has hyphens where the command has underscores, while the allow and
  // deny lists keep the command's own spelling.
  EXPECT_EQ(window.permissions.at("allow-set-focus").allow, std::vector<std::string>{"set_focus"});
  EXPECT_EQ(window.permissions.at("deny-set-focus").deny, std::vector<std::string>{"set_focus"});
  EXPECT_EQ(window.default_set.identifier, "default");
  EXPECT_EQ(window.default_set.permissions.size(), 28u);
  EXPECT_EQ(manifests.at("core:app").default_set.permissions.size(), 8u);
  EXPECT_EQ(manifests.at("core:webview").default_set.permissions.size(), 4u);
  EXPECT_EQ(manifests.at("core").default_set.permissions.size(), 9u);
  EXPECT_TRUE(manifests.at("core").permissions.empty());
  for (const auto& [key, manifest] : manifests) {
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_TRUE(id.starts_with("allow-") || id.starts_with("deny-")) << key << " " << id;
      EXPECT_EQ(id.find('_'), std::string::npos) << key << " " << id;
    }
  }
  // A permission name that the manifests do not define makes the whole resolution fail; it is not
  // skipped.
  EXPECT_FALSE(resolve_grants(manifests, std::vector<std::string_view>{"core:window:allow-fly"}));
}

TEST(Grants, CheckAdmitsMainAndSessionWindowsOnly) {
  platform::CommandGrants allowed = table();
  // Stays empty, so each refusal below comes from a missing grant or an unmatched label or
  // context, not from a deny entry.
  platform::CommandGrants denied;
  auto allowed_from = [&](const char* key, const char* label) {
    return platform::is_command_allowed(allowed, denied, key,
                                        {label, label, platform::ExecutionContext::local});
  };
  struct Case {
    const char* key;
    const char* label;
    bool allowed;
  };
  // The star in "session-*" also matches nothing, so "session-" passes; "sessions" lacks the
  // hyphen and "Session-1" differs in case, so both are refused.
  const Case cases[] = {
      {"plugin:window|show", "main", true},
      {"plugin:window|show", "session-", true},
      {"plugin:window|show", "session-4a1f", true},
      {"plugin:window|show", "sessions", false},
      {"plugin:window|show", "Session-1", false},
      {"plugin:window|unminimize", "main", true},
      {"plugin:window|set_focus", "main", true},
      {"plugin:window|hide", "main", false},
      {"plugin:window|minimize", "main", false},
      {"plugin:window|set_title", "main", false},
      {"plugin:process|restart", "main", true},
      {"plugin:process|exit", "main", false},
      {"plugin:process|exit", "session-1", false},
      {"plugin:webview|create_webview_window", "session-1", true},
      {"plugin:webview|set_webview_zoom", "main", false},
      {"plugin:updater|check", "main", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allowed_from(c.key, c.label), c.allowed) << c.key << " " << c.label;
  // Remote content gets no shell command at all.
  EXPECT_FALSE(platform::is_command_allowed(allowed, denied, "plugin:window|show",
                                            {"main", "main", platform::ExecutionContext::remote}));
}

}  // namespace
}  // namespace kav::context
