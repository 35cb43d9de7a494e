#pragma once

// How a detached thread reaches an object of the runtime (a channel, a one-shot reply) that
// holds executors of it. Such an object must neither be used nor destroyed once its
// io_context is gone, and a detached thread may finish long after that. The runtime side
// keeps the object for as long as it waits; when it stops waiting it calls release(), which
// takes the object away from every copy. release() waits for a visit that is under way, so
// after it the thread never touches the object, and the object dies on the runtime side.
//
// The waiting side may never get to its release(): its frame can be destroyed only by the
// io_context's own destruction, and by then the io_context is already taking its services
// down. So every access is also listed with its execution context, and whoever ends the
// context releases them all before its destruction begins (Runtime does; a bare io_context
// does it at the latest when its services shut down).

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace kav {

namespace detail {

class DetachedTarget {
 public:
  virtual ~DetachedTarget() = default;
  virtual void release() = 0;
};

}  // namespace detail

// The detached accesses of one execution context.
class DetachedAccesses final : public boost::asio::execution_context::service {
 public:
  using key_type = DetachedAccesses;
  inline static boost::asio::execution_context::id id;

  explicit DetachedAccesses(boost::asio::execution_context& context) : service(context) {}

  // Lists `target`; one that comes after release_all() is released at once.
  void add(const std::shared_ptr<detail::DetachedTarget>& target) {
    {
      std::lock_guard lock(mutex_);
      if (!released_) {
        std::erase_if(targets_, [](const auto& listed) { return listed.expired(); });
        targets_.push_back(target);
        return;
      }
    }
    target->release();
  }

  // From now on no detached thread reaches an object of this context. Waits for the visits
  // under way.
  void release_all() {
    std::vector<std::weak_ptr<detail::DetachedTarget>> targets;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      targets.swap(targets_);
    }
    for (const auto& listed : targets) {
      if (auto target = listed.lock()) target->release();
    }
  }

 private:
  void shutdown() override { release_all(); }

  std::mutex mutex_;
  bool released_ = false;
  std::vector<std::weak_ptr<detail::DetachedTarget>> targets_;
};

template <class T>
class DetachedAccess {
 public:
  // `executor` names the execution context whose end also ends the access.
  template <class Executor>
  DetachedAccess(const Executor& executor, std::shared_ptr<T> target)
      : state_(std::make_shared<State>(std::move(target))) {
    boost::asio::execution_context& context =
        boost::asio::query(executor, boost::asio::execution::context);
    boost::asio::use_service<DetachedAccesses>(context).add(state_);
  }

  // The detached thread's side: calls f(target) unless the runtime side let go.
  template <class F>
  void visit(F&& f) const {
    std::lock_guard lock(state_->mutex);
    if (state_->target) std::forward<F>(f)(*state_->target);
  }

  // The runtime side's: from now on visit() does nothing. The object is destroyed here (when
  // no other owner is left), outside the lock.
  void release() const { state_->release(); }

 private:
  struct State final : detail::DetachedTarget {
    explicit State(std::shared_ptr<T> t) : target(std::move(t)) {}
    void release() override {
      std::shared_ptr<T> dropped;
      std::lock_guard lock(mutex);
      dropped = std::move(target);
    }
    std::mutex mutex;
    std::shared_ptr<T> target;
  };
  std::shared_ptr<State> state_;
};

// Releases on scope exit: also when the waiting coroutine's frame is destroyed unresumed,
// as the io_context's shutdown does with every pending operation.
template <class T>
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(DetachedAccess<T> access) : access_(std::move(access)) {}
  ~ReleaseOnExit() { access_.release(); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  DetachedAccess<T> access_;
};

}  // namespace kav
