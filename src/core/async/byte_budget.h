#pragma once

// A bound on the bytes that wait between a producer and its consumer, where the producer
// can hold off taking in more (a socket it stops reading). Each item handed on is charged
// with its bytes; the charge travels with the item as a lease and is given back when the
// lease is dropped. Before it takes in the next item, the producer waits until less than
// the limit is charged, so what waits stays below the limit plus one item.

#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_signal.h"

namespace kav {

class ByteBudget {
  struct State {
    explicit State(std::size_t l) : limit(l) {}
    std::mutex mutex;
    std::size_t limit;
    std::size_t charged = 0;
    AsyncSignal room;
  };

 public:
  // The bytes of one item, given back to the budget when dropped.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    std::size_t bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    Lease(std::shared_ptr<State> state, std::size_t bytes)
        : state_(std::move(state)), bytes_(bytes) {}
    void give_back();

    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  // Copies share one budget.
  explicit ByteBudget(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

  // Charges an item that is already in hand: at once, even past the limit.
  Lease charge(std::size_t bytes) const;

  // Completes once less than the limit is charged; at once when that holds already. Meant
  // for the one producer; a cancelled wait throws operation_aborted.
  boost::asio::awaitable<void> wait_for_room() const;

  std::size_t charged() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kav
