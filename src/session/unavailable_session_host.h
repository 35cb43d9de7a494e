#pragma once

// The session host of a build without screen sharing: every start is refused, so an
// approved request fails through the dispatcher's usual error path instead of leaving
// the agent "in session" with nothing behind it.

#include "session/session_host_interface.h"

namespace kav::session {

class UnavailableSessionHost : public SessionHost {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<app::HostSession>>> start_host_session(
      HostSessionStart) override {
    co_return fail("Screen sharing is not available in this build");
  }

  boost::asio::awaitable<void> close_host_session(std::shared_ptr<app::HostSession>) override {
    co_return;
  }
};

}  // namespace kav::session
