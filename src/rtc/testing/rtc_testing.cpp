/*
 * Runs coroutines on a small thread pool and connects two peers for a test. The relay sits between
 * them: it collects one side's local candidates from a callback and holds them until it is
 * released, then passes each on in a coroutine of its own. The negotiation drives the offer and
 * answer and releases each relay once the receiving side has its remote description.
 */
#include "rtc/testing/rtc_testing.h"

#include <exception>

namespace kav::rtc::testing {

// The work guard is set up before the threads start; without it run() would return as soon as
// there was nothing to do. With more than one thread, handlers may run at the same time.
TestRuntime::TestRuntime(int threads) : work_(io_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestRuntime::~TestRuntime() {
  work_.reset();
  // Stopping drops handlers that have not run yet, so a waiting coroutine cannot hold up the
  // joins.
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

bool TestRuntime::run(boost::asio::awaitable<void> task, std::chrono::seconds limit) {
  auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  // A timeout does not cancel the task: it goes on running, so whatever it refers to must outlive
  // it.
  if (future.wait_for(limit) != std::future_status::ready) return false;
  // Rethrows in the test's thread whatever the task threw.
  future.get();
  return true;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::shared_ptr<CandidateRelay> CandidateRelay::install(boost::asio::any_io_executor executor,
                                                        PeerConnection& from,
                                                        std::shared_ptr<PeerConnection> to) {
  auto relay = std::make_shared<CandidateRelay>();
  relay->executor_ = std::move(executor);
  // Held weakly: the handler below keeps the relay alive, and with a relay in each direction
  // strong pointers would tie both connections into a cycle.
  relay->to_ = to;
  from.set_on_local_candidate(
      [relay](std::optional<IceCandidateInit> c) { relay->on_candidate(std::move(c)); });
  return relay;
}

void CandidateRelay::on_candidate(std::optional<IceCandidateInit> candidate) {
  std::lock_guard lock(mutex_);
  // An empty candidate marks the end of gathering. It only sets the flag and is not forwarded.
  if (!candidate) {
    complete_ = true;
    return;
  }
  seen_.push_back(*candidate);
  if (!released_) {
    pending_.push_back(std::move(*candidate));
    return;
  }
  forward(std::move(*candidate));
}

void CandidateRelay::forward(IceCandidateInit candidate) {
  // Tests only: the add's result is checked by the connection's state.
  boost::asio::co_spawn(
      executor_,
      [to = to_, candidate = std::move(candidate)]() -> boost::asio::awaitable<void> {
        // The connection may be gone by the time this runs; the candidate is then dropped.
        if (auto target = to.lock()) {
          IceCandidateInit copy = candidate;
          co_await target->add_ice_candidate(copy);
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

void CandidateRelay::release() {
  // The lock spans the whole hand-over, so a candidate arriving meanwhile waits and is forwarded
  // after the held ones.
  std::lock_guard lock(mutex_);
  released_ = true;
  for (auto& candidate : pending_) forward(std::move(candidate));
  pending_.clear();
}

std::vector<IceCandidateInit> CandidateRelay::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool CandidateRelay::gathering_complete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

boost::asio::awaitable<Status> negotiate(std::shared_ptr<PeerConnection> offerer,
                                         std::shared_ptr<PeerConnection> answerer,
                                         std::shared_ptr<CandidateRelay> to_answerer,
                                         std::shared_ptr<CandidateRelay> to_offerer) {
  auto offer = co_await offerer->create_offer();
  if (!offer) co_return fail(offer.error());
  SessionDescription offer_copy = *offer;
  if (auto s = co_await offerer->set_local_description(offer_copy); !s) co_return s;
  // Copied afresh, so the answerer gets the offer as created, whatever the previous call did to
  // its argument.
  offer_copy = *offer;
  if (auto s = co_await answerer->set_remote_description(offer_copy); !s) co_return s;
  to_answerer->release();
  auto answer = co_await answerer->create_answer();
  if (!answer) co_return fail(answer.error());
  SessionDescription answer_copy = *answer;
  if (auto s = co_await answerer->set_local_description(answer_copy); !s) co_return s;
  answer_copy = *answer;
  if (auto s = co_await offerer->set_remote_description(answer_copy); !s) co_return s;
  to_offerer->release();
  co_return Status{};
}

}  // namespace kav::rtc::testing
