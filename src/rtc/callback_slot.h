#pragma once

// Handler storage and event delivery shared by the backends of the layer.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace kav::rtc {

// One handler, replaceable from any thread. The handler is copied out before it runs,
// so it may replace itself or install others.
template <class... Args>
class CallbackSlot {
 public:
  void set(std::function<void(Args...)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void clear() { set(nullptr); }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return !handler_;
  }
  template <class... Call>
  void invoke(Call&&... args) const {
    std::function<void(Args...)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(std::forward<Call>(args)...);
  }

 private:
  mutable std::mutex mutex_;
  std::function<void(Args...)> handler_;
};

// Delivers events of one connection, in order, on its own strand of the runtime.
// Once shut, later events are dropped; shutting is final. Events posted before the
// shut are still delivered: a barrier posted after the shut (`barrier_executor`) runs
// only once all of them have run.
class EventPoster {
 public:
  explicit EventPoster(boost::asio::any_io_executor executor)
      : strand_(boost::asio::make_strand(std::move(executor))), state_(std::make_shared<State>()) {}

  template <class F>
  void post(F&& event) const {
    std::lock_guard lock(state_->mutex);
    if (state_->open) boost::asio::post(strand_, std::forward<F>(event));
  }
  void shut() const {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }
  bool is_open() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
  }

  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

 private:
  struct State {
    std::mutex mutex;
    bool open = true;
  };
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<State> state_;
};

}  // namespace kav::rtc
