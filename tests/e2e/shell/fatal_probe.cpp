// The real start-up with a window system that refuses to build: the fatal path of the
// program, message box and exit code included, for the end-to-end test.

#include <memory>

#include "app/startup.h"
#include "platform/webview/fake_shell.h"

int main() {
  kav::app::StartupParts parts;
  parts.make_backend = [](const kav::platform::NativeShellOptions&) {
    auto shell = std::make_unique<kav::platform::ScriptedShell>();
    shell->fail_init("the probe shell cannot be built");
    return std::unique_ptr<kav::platform::ShellBackend>(std::move(shell));
  };
  kav::app::run(kav::app::StartupOptions{}, parts);
}
