#pragma once

// A session host for tests: records starts and closes and answers what the test scripts.

#include <atomic>
#include <mutex>

#include "session/host_session.h"
#include "session/session_host_interface.h"

namespace kav::session {

class FakeSessionHost : public SessionHost {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<app::HostSession>>> start_host_session(
      HostSessionStart start) override {
    std::lock_guard lock(mutex_);
    starts.push_back(start.session_id);
    if (!start_error.empty()) co_return fail(start_error);
    co_return std::make_shared<app::HostSession>(start.session_id);
  }

  boost::asio::awaitable<void> close_host_session(
      std::shared_ptr<app::HostSession> session) override {
    std::lock_guard lock(mutex_);
    closed.push_back(session->session_id);
    co_return;
  }

  std::vector<std::string> closed_sessions() {
    std::lock_guard lock(mutex_);
    return closed;
  }

  std::string start_error;

 private:
  std::mutex mutex_;
  std::vector<std::string> starts;
  std::vector<std::string> closed;
};

}  // namespace kav::session
