#pragma once

// The shell-command grants: the shell's permission manifests and the one capability of
// the application, resolved into the table of allowed command keys that the shell
// checks every shell command against (platform/webview/shell_acl.h).

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/webview/app_context.h"

namespace kav::context {

// The manifests by key ("core", "core:window", ..., "process", "updater"): per command an
// "allow-" and a "deny-" permission ("_" written "-"), and the default set.
std::map<std::string, platform::PermissionManifest> permission_manifests();

// The application's capability: the permissions it is granted, each "<manifest>:<id>".
std::span<const std::string_view> capability_permissions();

// Resolves permissions (sets included, recursively) into command keys
// "plugin:<name>|<command>", the name being the manifest key without "core:". Every
// key gets the one grant: local content in the windows "main" and "session-*".
Result<platform::CommandGrants> resolve_grants(
    const std::map<std::string, platform::PermissionManifest>& manifests,
    std::span<const std::string_view> permissions);

}  // namespace kav::context
