#pragma once

// The WhatsApp tool's host process: the Node.js runtime running wa-host/host.mjs from the
// installation's resources. The agent starts it on demand, hands it its data folder and a
// 32-byte storage key in an init line, passes the page's lines to its standard input,
// forwards its tagged output lines ("\x1eWAP " + text) to every window as "wa-msg", logs
// the rest, restarts it with a growing pause when it exits, and stops it at exit (the
// shutdown lives with the record in app/managed_states.h). The agent knows only this line
// envelope, never what the messages mean.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/managed_states.h"
#include "core/error.h"
#include "platform/system/secret_sealing.h"
#include "platform/webview/shell.h"

namespace kav::toolbox {

struct WaHostServices {
  // The installation's resource folder; its error text goes into "no resource directory: {}".
  std::function<Result<std::filesystem::path>()> resource_dir;
  // The application's roaming data folder; "no app data directory: {}".
  std::function<Result<std::filesystem::path>()> app_data_dir;
  std::string version;
  // Sends "wa-msg" with the text (as a JSON string) to every window; failures are ignored.
  std::function<void(const std::string& text)> emit;
  std::shared_ptr<platform::SecretSealing> sealing;
  // The runtime's file name in the script's folder.
  std::string runtime_name;
};

// The services of the running application: the executable's folder as the resource
// folder, the roaming data folder joined with the bundle identifier, the identity's version,
// the shell's event emission, the system's sealing.
WaHostServices wa_host_services(const platform::AppHandle& app);

// The UI commands' bodies. wa_start answers whether no host ran when it looked.
Result<bool> wa_start(const std::shared_ptr<app::WaHost>& host, const WaHostServices& services);
Status wa_send(const std::shared_ptr<app::WaHost>& host, const WaHostServices& services,
               std::string_view line);

// The setup hook's start: when the data folder holds "vault.bin", the host is started.
void autostart_wa_host(const std::shared_ptr<app::WaHost>& host, const WaHostServices& services);

// The operations, for the commands, the watcher and tests.
Status start_wa_host(const std::shared_ptr<app::WaHost>& host, const WaHostServices& services);
Status send_wa_line(app::WaHost& host, std::string_view line);
Result<std::filesystem::path> wa_data_dir(const WaHostServices& services);
Result<std::vector<std::uint8_t>> load_storage_key(const std::filesystem::path& data_dir,
                                                   platform::SecretSealing& sealing);
std::string simplify_verbatim_path(std::string_view path);
std::string wa_init_line(std::string_view data_dir, std::span<const std::uint8_t> key,
                         std::string_view version);
// Whether wa_send refuses the line ("invalid message"): too long, a line break (LF or CR),
// or a top-level "method" text beginning with "kav." in any of its members of that name.
// The method test reads the line the way the host's JSON parser does (the last of equal
// keys counts there, and unpaired surrogate escapes are text), so it looks at every
// "method" member and unescapes before comparing. An object nested deeper than the test
// follows is refused as well: the host's parser may read what the test cannot.
bool is_refused_wa_line(std::string_view line);

}  // namespace kav::toolbox
