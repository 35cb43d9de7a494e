#pragma once

// How a detached thread reaches an object of the runtime (a channel, a one-shot reply) that
// holds executors of it. Such an object must neither be used nor destroyed once its
// io_context is gone, and a detached thread may finish long after that. The runtime side
// keeps the object for as long as it waits; when it stops waiting it calls release(), which
// takes the object away from every copy. release() waits for a visit that is under way, so
// after it the thread never touches the object, and the object dies on the runtime side.

#include <memory>
#include <mutex>
#include <utility>

namespace kav {

template <class T>
class DetachedAccess {
 public:
  explicit DetachedAccess(std::shared_ptr<T> target)
      : state_(std::make_shared<State>(std::move(target))) {}

  // The detached thread's side: calls f(target) unless the runtime side let go.
  template <class F>
  void visit(F&& f) const {
    std::lock_guard lock(state_->mutex);
    if (state_->target) std::forward<F>(f)(*state_->target);
  }

  // The runtime side's: from now on visit() does nothing. The object is destroyed here (when
  // no other owner is left), outside the lock.
  void release() const {
    std::shared_ptr<T> dropped;
    std::lock_guard lock(state_->mutex);
    dropped = std::move(state_->target);
  }

 private:
  struct State {
    explicit State(std::shared_ptr<T> t) : target(std::move(t)) {}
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
