#include "core/async/async_queue.h"

#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/async_signal.h"
#include "core/async/runtime.h"
#include "support/async_testing.h"

namespace kav {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Drains the receiver until it answers nullopt.
template <class T>
asio::awaitable<std::vector<T>> drain(Receiver<T>& rx) {
  std::vector<T> items;
  while (std::optional<T> item = co_await rx.recv()) items.push_back(std::move(*item));
  co_return items;
}

TEST(AsyncQueueTest, ClosedOnceEverySenderIsGoneAndTheItemsAreUsedUp) {
  Runtime rt(1);
  auto [tx, rx] = make_queue<int>();
  std::optional<Sender<int>> copy(tx);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy->send(2));
  Sender<int> moved = std::move(tx);  // a moved-from sender no longer counts
  EXPECT_FALSE(rx.senders_gone());
  copy.reset();
  EXPECT_FALSE(rx.senders_gone());
  ASSERT_TRUE(moved.send(3));
  { Sender<int> last = std::move(moved); }
  EXPECT_TRUE(rx.senders_gone());

  EXPECT_EQ(testing::run_and_wait(rt.get_executor(), drain(rx)), (std::vector<int>{1, 2, 3}));
}

TEST(AsyncQueueTest, WaitingReceiverLearnsOfTheLastSendersEnd) {
  Runtime rt(2);
  auto [tx, rx] = make_queue<int>();
  std::thread dropper([sender = std::move(tx)]() mutable {
    ASSERT_TRUE(sender.send(7));
    Sender<int> gone = std::move(sender);
  });
  EXPECT_EQ(testing::run_and_wait(rt.get_executor(), drain(rx)), (std::vector<int>{7}));
  dropper.join();
}

TEST(AsyncQueueTest, SendFailsWithChannelClosedOnceTheReceiverIsGone) {
  auto item = std::make_shared<int>(5);
  std::weak_ptr<int> watch = item;
  auto [tx, rx] = make_queue<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(std::move(item)));
  { Receiver<std::shared_ptr<int>> gone = std::move(rx); }

  EXPECT_TRUE(watch.expired()) << "queued items go with the receiver";
  Status sent = tx.send(std::make_shared<int>(6));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "channel closed");
  EXPECT_EQ(Sender<int>().send(1).error().text(), "channel closed");
}

// An item may carry a sender of its own queue: dropping the receiver must not deadlock.
TEST(AsyncQueueTest, ReceiverGoesWhileAnItemHoldsASenderOfTheSameQueue) {
  struct Item {
    std::optional<Sender<Item>> back;
  };
  auto [tx, rx] = make_queue<Item>();
  ASSERT_TRUE(tx.send(Item{tx}));
  { Receiver<Item> gone = std::move(rx); }
  EXPECT_FALSE(tx.send(Item{}));
}

// A limited queue refuses what would pass its weight, tells its owner once, and takes
// again as soon as the receiver has taken items out, whichever way it takes them.
TEST(AsyncQueueTest, LimitedQueueRefusesPastItsWeight) {
  Runtime rt(1);
  int full = 0;
  auto [tx, rx] = make_queue<std::string>(
      {10, [](const std::string& s) { return s.size(); }, [&full] { ++full; }});
  ASSERT_TRUE(tx.send("12345"));
  ASSERT_TRUE(tx.send("1234"));
  auto refused = tx.send("12");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "channel full");
  EXPECT_FALSE(tx.send("12"));
  EXPECT_EQ(full, 1);
  ASSERT_TRUE(tx.send("1"));  // exactly the limit

  EXPECT_EQ(rx.try_recv(), std::optional<std::string>("12345"));
  ASSERT_TRUE(tx.send("12345"));
  EXPECT_EQ(testing::run_and_wait(rt.get_executor(), rx.recv()),
            std::optional<std::string>("1234"));
  ASSERT_TRUE(tx.send("1234"));
  EXPECT_FALSE(tx.send("1"));
  EXPECT_EQ(full, 1);
}

TEST(AsyncQueueTest, ManyProducersKeepTheirOwnOrder) {
  Runtime rt(4);
  constexpr int kProducers = 8;
  constexpr int kItems = 2000;
  auto [tx, rx] = make_queue<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  { Sender<std::pair<int, int>> gone = std::move(tx); }

  std::vector<std::pair<int, int>> got = testing::run_and_wait(rt.get_executor(), drain(rx));
  for (auto& producer : producers) producer.join();

  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kItems));
  std::map<int, int> next;
  for (auto [producer, index] : got) {
    ASSERT_EQ(index, next[producer]) << "producer " << producer;
    ++next[producer];
  }
}

// A receive that is cancelled after an item was already on its way to it leaves the item
// queued.
TEST(AsyncQueueTest, CancelledReceiveLosesNoItem) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  asio::cancellation_signal cancel;
  std::optional<error_code> result;
  rx.async_recv(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](error_code ec, std::optional<int> item) {
        result = ec;
        EXPECT_FALSE(item);
      })));
  ASSERT_TRUE(tx.send(7));  // on its way to the waiting receive
  cancel.emit(asio::cancellation_type::terminal);
  io.run();

  ASSERT_TRUE(result);
  EXPECT_EQ(*result, asio::error::operation_aborted);
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// The same through the awaitable operators: both branches are ready in one turn, the other
// branch wins, and the item is still there afterwards.
TEST(AsyncQueueTest, LosingBranchOfARaceKeepsTheItem) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  AsyncSignal signal;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto result = co_await (signal.wait() || rx.recv());
        winner = result.index();
      },
      [](std::exception_ptr error) { ASSERT_FALSE(error); });
  io.poll();  // both waits are queued now
  signal.notify();
  ASSERT_TRUE(tx.send(7));
  io.run();

  ASSERT_EQ(winner, 0u);
  EXPECT_EQ(rx.try_recv(), 7);
}

}  // namespace
}  // namespace kav
