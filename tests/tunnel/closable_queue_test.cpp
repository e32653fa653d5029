#include "tunnel/closable_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace brivvo::tunnel {
namespace {

namespace asio = boost::asio;

// Runs every ready handler; a coroutine parked in the queue keeps the context
// from running out of work, so run() would never return.
void drain(asio::io_context& io) {
  // A context that has run out of work is stopped, and poll would then return 0 at once; restart
  // lets a later drain run new work.
  io.restart();
  while (io.poll() > 0) {
  }
}

// The closures passed in must outlive the coroutine (their captures live in
// the closure object), so tests keep them in named variables.
void spawn(asio::io_context& io, asio::awaitable<void> task) {
  // An exception that escapes the task is rethrown out of poll, and so out of drain, into the
  // test.
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(ClosableQueue, ProducersWaitWhileFullAndKeepOrder) {
  asio::io_context io;
  ClosableQueue<int> queue(io.get_executor(), 2);
  std::vector<int> pushed;
  auto task1 = [&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 5; ++i) {
      EXPECT_TRUE(co_await queue.push(i));
      pushed.push_back(i);
    }
  };
  spawn(io, task1());
  drain(io);
  // Capacity 2: the third push waits for the consumer.
  EXPECT_EQ(pushed, (std::vector<int>{1, 2}));
  EXPECT_EQ(queue.size(), 2u);

  std::vector<int> popped;
  auto task2 = [&]() -> asio::awaitable<void> {
    // Five items are pushed and the queue stays open, so none of the five pops should come back
    // empty.
    for (int i = 0; i < 5; ++i) popped.push_back(*co_await queue.pop());
  };
  spawn(io, task2());
  drain(io);
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pushed.size(), 5u);
}

// Taking without waiting: what is queued, in order, letting a producer that
// waited for room in; nothing from an empty queue; what is left once closed.
TEST(ClosableQueue, TryPopTakesWhatIsQueuedAndAdmitsAWaitingProducer) {
  asio::io_context io;
  ClosableQueue<int> queue(io.get_executor(), 2);
  EXPECT_EQ(queue.tryPop(), std::nullopt);
  bool thirdIn = false;
  auto producer = [&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(co_await queue.push(i));
    thirdIn = true;
  };
  spawn(io, producer());
  drain(io);
  EXPECT_FALSE(thirdIn);
  EXPECT_EQ(queue.tryPop(), 1);
  drain(io);
  EXPECT_TRUE(thirdIn);
  queue.close();
  EXPECT_EQ(queue.tryPop(), 2);
  EXPECT_EQ(queue.tryPop(), 3);
  EXPECT_EQ(queue.tryPop(), std::nullopt);
}

TEST(ClosableQueue, CloseDrainsThenEndsAndFailsPuts) {
  asio::io_context io;
  ClosableQueue<int> queue(io.get_executor(), 1);
  bool blockedPushResult = true;
  auto task3 = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await queue.push(1));
    blockedPushResult = co_await queue.push(2);  // waits: full
  };
  spawn(io, task3());
  drain(io);
  // At this point 1 is buffered and the push of 2 is waiting. Closing fails that push but keeps 1,
  // so the pops give 1 and then nullopt.
  queue.close();
  std::vector<std::optional<int>> popped;
  bool lateResult = true;
  auto task4 = [&]() -> asio::awaitable<void> {
    lateResult = co_await queue.push(3);
    popped.push_back(co_await queue.pop());
    popped.push_back(co_await queue.pop());
  };
  spawn(io, task4());
  drain(io);
  EXPECT_FALSE(blockedPushResult);
  EXPECT_FALSE(lateResult);
  ASSERT_EQ(popped.size(), 2u);
  EXPECT_EQ(popped[0], 1);
  EXPECT_EQ(popped[1], std::nullopt);
}

TEST(ClosableQueue, CloseWakesWaitingConsumer) {
  asio::io_context io;
  ClosableQueue<int> queue(io.get_executor(), 4);
  bool ended = false;
  auto task5 = [&]() -> asio::awaitable<void> {
    auto item = co_await queue.pop();
    ended = !item.has_value();
  };
  spawn(io, task5());
  drain(io);
  EXPECT_FALSE(ended);
  queue.close();
  drain(io);
  EXPECT_TRUE(ended);
}

TEST(ClosableQueue, CancelledWaitersLeaveAndASecondConsumerIsTurnedAway) {
  asio::io_context io;
  ClosableQueue<int> queue(io.get_executor(), 1);
  asio::cancellation_signal stopProducer;
  std::optional<bool> blocked;
  auto producer = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await queue.push(1));
    blocked = co_await queue.push(2);  // full: waits
  };
  asio::co_spawn(io, producer(),
                 asio::bind_cancellation_slot(stopProducer.slot(), [](std::exception_ptr) {}));
  drain(io);
  // Tests that no result exists yet, not that the result is false.
  EXPECT_FALSE(blocked);
  stopProducer.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(blocked, false) << "a cancelled producer's item is dropped";

  std::vector<std::optional<int>> first;
  // The outer optional says whether the intruder's pop has returned, the inner one what it
  // returned.
  std::optional<std::optional<int>> second;
  auto consumer = [&]() -> asio::awaitable<void> {
    first.push_back(co_await queue.pop());
    first.push_back(co_await queue.pop());  // empty: waits
  };
  auto intruder = [&]() -> asio::awaitable<void> { second = co_await queue.pop(); };
  spawn(io, consumer());
  drain(io);
  spawn(io, intruder());
  drain(io);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::nullopt) << "one consumer at a time";
  auto late = [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await queue.push(3)); };
  spawn(io, late());
  drain(io);
  // The 2 was dropped with its producer, and the refused pop neither took an item nor ended the
  // first consumer's wait.
  EXPECT_EQ(first, (std::vector<std::optional<int>>{1, 3}));
}

}  // namespace
}  // namespace brivvo::tunnel
