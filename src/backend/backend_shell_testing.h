#pragma once

// Test helper: the backend link's command rows behind the real dispatcher on the scripted
// shell, with the shared agent state managed as start-up manages it, a recording session
// host and a recording configuration save.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/backend_commands.h"
#include "core/async/runtime.h"
#include "platform/webview/fake_shell.h"
#include "session/fake_session_host.h"
#include "support/async_testing.h"
#include "support/command_shell_testing.h"

namespace kav::testing {

class BackendCommandShell : public ::testing::Test {
 protected:
  void SetUp() override {
    app::PersistedAgentConfig config;
    config.backend_url = "https://old.example";
    config.organization_slug = "acme";
    config.hardware_fingerprint = "fp-1";
    shared_ = app::make_shared_state(config, {platform::MonitorInfo{.id = "DISPLAY0",
                                                                    .name = "Primary Display",
                                                                    .width = 1920,
                                                                    .height = 1080,
                                                                    .dpi_scale = 1.0F,
                                                                    .is_primary = true}});
    services_.session_host = host_;
    services_.status.host_name = [] { return std::string("PC-1"); };
    services_.status.is_elevated = [] { return false; };
    services_.backend_switch.fallback_url = "https://builtin.example";
    services_.backend_switch.save_config = [this](const app::PersistedAgentConfig& c) -> Status {
      std::lock_guard lock(saved_mutex_);
      saved_.push_back(c);
      if (!save_error_.empty()) return fail(save_error_);
      return {};
    };
    customize();

    auto table = std::make_shared<app::CommandTable>();
    backend::add_backend_command_rows(*table, services_);
    runner_.start(table, [this](platform::Builder& builder) {
      builder.manage(shared_.runtime).manage(shared_.peer_closed_tx).manage(shared_.reconnect);
    });
    shell_ = runner_.shell();
  }

  void TearDown() override {
    runner_.stop();
    EXPECT_EQ(shell_->extra_answers(), 0);
  }

  // Changes the services before the rows are made.
  virtual void customize() {}

  platform::Answer call(const std::string& command, const std::string& args = "{}") {
    return runner_.call(command, args);
  }

  // Runs `f` on the state under its lock and answers what it answers.
  template <class F>
  auto with_state(F f) {
    return run_and_wait(
        executor_.get_executor(),
        [&]() -> boost::asio::awaitable<decltype(f(std::declval<app::AgentRuntime&>()))> {
          auto state = co_await shared_.runtime->lock();
          co_return f(*state);
        });
  }

  // Whether the reconnect signal holds a wake-up now; takes it.
  bool take_reconnect() {
    using namespace boost::asio::experimental::awaitable_operators;
    return run_and_wait(executor_.get_executor(), [&]() -> boost::asio::awaitable<bool> {
      boost::asio::steady_timer now(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(50));
      auto first =
          co_await (shared_.reconnect->wait() || now.async_wait(boost::asio::use_awaitable));
      co_return first.index() == 0;
    });
  }

  std::vector<app::PersistedAgentConfig> saved() {
    std::lock_guard lock(saved_mutex_);
    return saved_;
  }

  Runtime executor_{2};
  std::shared_ptr<session::FakeSessionHost> host_ = std::make_shared<session::FakeSessionHost>();
  backend::BackendCommandServices services_;
  app::SharedState shared_;
  std::mutex saved_mutex_;
  std::vector<app::PersistedAgentConfig> saved_;
  std::string save_error_;
  app::testing::CommandShell runner_;
  platform::ScriptedShell* shell_ = nullptr;
};

}  // namespace kav::testing
