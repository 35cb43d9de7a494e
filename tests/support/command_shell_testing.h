#pragma once

// Test helper: a command table behind the real dispatcher on the scripted shell, whose
// event loop runs on a UI thread of its own for the helper's lifetime.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/dispatch.h"
#include "platform/webview/fake_shell.h"

namespace kav::app::testing {

class CommandShell {
 public:
  // `manage` registers the managed state the rows need before the app is built.
  void start(std::shared_ptr<const CommandTable> table,
             const std::function<void(platform::Builder&)>& manage = {}) {
    platform::AppContext context;
    context.config.windows.push_back(platform::WindowConfig{});
    platform::Builder builder;
    builder.invoke_handler(make_ui_command_handler(std::move(table)));
    if (manage) manage(builder);
    auto backend = std::make_unique<platform::ScriptedShell>();
    shell_ = backend.get();
    auto app = std::move(builder).build(std::move(context), std::move(backend));
    ASSERT_TRUE(app.has_value());
    app_ = std::move(*app);
    ui_ = std::thread([this] { app_->run(nullptr); });
    shell_->wait_ready();
  }

  // Ends the event loop and joins the UI thread; nothing happens when it never started.
  void stop() {
    if (!ui_.joinable()) return;
    app_->handle().exit(0);
    ui_.join();
  }

  ~CommandShell() { stop(); }

  platform::ScriptedShell* shell() const { return shell_; }

  platform::Answer call(const std::string& command, const std::string& args) {
    return shell_->call("main", command, args).get().answer;
  }

 private:
  platform::ScriptedShell* shell_ = nullptr;
  std::unique_ptr<platform::App> app_;
  std::thread ui_;
};

}  // namespace kav::app::testing
