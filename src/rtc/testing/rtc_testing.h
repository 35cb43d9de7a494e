#pragma once

// Helpers for tests that run real connections: a small runtime, waiting for a
// condition, and relaying candidates between two connections.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rtc/peer_connection.h"

namespace kav::rtc::testing {

class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2);
  ~TestRuntime();
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine on the runtime and waits for it (at most `limit`).
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> task,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  bool run(boost::asio::awaitable<void> task,
           std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls `condition` every 20 ms until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// Hands the local candidates of one connection to the other, holding them back until
// the other has a remote description.
class CandidateRelay : public std::enable_shared_from_this<CandidateRelay> {
 public:
  static std::shared_ptr<CandidateRelay> install(boost::asio::any_io_executor executor,
                                                 PeerConnection& from,
                                                 std::shared_ptr<PeerConnection> to);
  void release();
  std::vector<IceCandidateInit> seen() const;
  bool gathering_complete() const;

 private:
  void on_candidate(std::optional<IceCandidateInit> candidate);
  void forward(IceCandidateInit candidate);

  boost::asio::any_io_executor executor_;
  std::weak_ptr<PeerConnection> to_;
  mutable std::mutex mutex_;
  bool released_ = false;
  bool complete_ = false;
  std::vector<IceCandidateInit> pending_;
  std::vector<IceCandidateInit> seen_;
};

// Offer from `offerer`, answer from `answerer`, then both relays released.
boost::asio::awaitable<Status> negotiate(std::shared_ptr<PeerConnection> offerer,
                                         std::shared_ptr<PeerConnection> answerer,
                                         std::shared_ptr<CandidateRelay> to_answerer,
                                         std::shared_ptr<CandidateRelay> to_offerer);

}  // namespace kav::rtc::testing
