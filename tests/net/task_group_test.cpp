// Stopping is cancellation: every way a task of the link layer can wait ends
// when the owner cancels it, and the owner learns when the last has ended.

#include "net/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "net/link_writer.h"
#include "net/stream_inbox.h"
#include "net/wakeup.h"
#include "support/fake_tunnel_service.h"

namespace brivvo::net {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

awaitable<void> waitOnWakeup(Wakeup& wakeup, int& ended) {
  const boost::system::error_code ec = co_await wakeup.wait();
  EXPECT_EQ(ec, asio::error::operation_aborted);
  ++ended;
}

awaitable<void> takeFromInbox(StreamInbox& inbox, int& ended) {
  auto chunk = co_await inbox.take();
  EXPECT_FALSE(chunk);
  ++ended;
}

awaitable<void> sendBeyondTheBudget(LinkWriter& writer, int& ended) {
  // Nothing writes the queue out, so this sender waits for room.
  const Expected<void> sent = co_await writer.send(protocol::Bytes(100));
  EXPECT_FALSE(sent.ok());
  ++ended;
}

awaitable<void> sleepLong(asio::steady_timer& timer, int& ended) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, asio::error::operation_aborted);
  ++ended;
}

awaitable<void> waitsAgainAfterCancel(Wakeup& wakeup) {
  (void)co_await wakeup.wait();
  // Cancelled: the next co_await throws, which ends the task quietly.
  (void)co_await wakeup.wait();
  ADD_FAILURE() << "ran on after being cancelled";
}

TEST(TaskGroup, CancelEndsEveryWaitAndWaitResumesOnceAllHaveEnded) {
  asio::io_context ioc;
  TaskGroup group(ioc.get_executor());
  Wakeup wakeup(ioc.get_executor());
  Wakeup other(ioc.get_executor());
  StreamInbox inbox(ioc.get_executor());
  LinkWriter writer(ioc.get_executor(), /*budget=*/10);
  asio::steady_timer timer(ioc, 1h);
  int ended = 0;
  group.spawn(waitOnWakeup(wakeup, ended), "wakeup");
  group.spawn(takeFromInbox(inbox, ended), "inbox");
  group.spawn(sendBeyondTheBudget(writer, ended), "sender");
  group.spawn(sleepLong(timer, ended), "timer");
  group.spawn(waitsAgainAfterCancel(other), "cancelled twice");
  ioc.poll();
  ASSERT_EQ(group.size(), 5u);
  EXPECT_EQ(ended, 0);

  group.cancelAll();
  testing::runAwaitable(ioc, group.wait(), 5s);
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(group.size(), 0u);
  // Nothing is left parked in the io_context.
  ioc.restart();
  EXPECT_EQ(ioc.poll(), 0u);
}

TEST(TaskGroup, WaitOnAnEmptyGroupResumesAtOnce) {
  asio::io_context ioc;
  TaskGroup group(ioc.get_executor());
  testing::runAwaitable(ioc, group.wait(), 1s);
}

TEST(StreamInbox, BoundedButAlwaysTakesOneChunk) {
  asio::io_context ioc;
  // Room for 10 bytes in two chunks.
  const std::size_t bound = 10 + 2 * kStreamInboxChunkCost;
  StreamInbox inbox(ioc.get_executor(), bound);
  auto owner = std::make_shared<const protocol::Bytes>(protocol::Bytes(1000, 7));
  auto chunk = [&](std::size_t size) {
    return StreamInbox::Chunk{owner, protocol::ByteView(owner->data(), size), false};
  };
  // An empty inbox takes a chunk of any size: one message larger than the
  // bound still passes.
  EXPECT_TRUE(inbox.push(chunk(500)));
  EXPECT_FALSE(inbox.push(chunk(1))) << "behind by more than the bound";
  EXPECT_EQ(testing::runAwaitable(ioc, inbox.take())->data.size(), 500u);
  EXPECT_TRUE(inbox.push(chunk(6)));
  EXPECT_TRUE(inbox.push(chunk(4)));
  EXPECT_FALSE(inbox.push(chunk(1)));
  EXPECT_EQ(inbox.heldBytes(), bound);

  // Finished: what is held is still taken, then nothing.
  inbox.finish();
  EXPECT_FALSE(inbox.push(chunk(1)));
  EXPECT_EQ(testing::runAwaitable(ioc, inbox.take())->data.size(), 6u);
  EXPECT_EQ(inbox.tryTake()->data.size(), 4u);
  EXPECT_FALSE(inbox.tryTake());
  EXPECT_FALSE(testing::runAwaitable(ioc, inbox.take()));

  StreamInbox dropped(ioc.get_executor(), bound);
  EXPECT_TRUE(dropped.push(chunk(3)));
  dropped.abort();
  EXPECT_FALSE(testing::runAwaitable(ioc, dropped.take()));
}

TEST(StreamInbox, EmptyMessagesCountTowardsTheBound) {
  asio::io_context ioc;
  StreamInbox inbox(ioc.get_executor(), 100 * kStreamInboxChunkCost);
  auto owner = std::make_shared<const protocol::Bytes>();
  int taken = 0;
  while (inbox.push({owner, {}, true}) && taken < 1000) ++taken;
  EXPECT_EQ(taken, 100);
}

TEST(StreamInbox, KeepsOrderWhileTakenBehindPushes) {
  asio::io_context ioc;
  StreamInbox inbox(ioc.get_executor());
  auto owner = std::make_shared<const protocol::Bytes>(protocol::Bytes(1000, 7));
  std::size_t pushed = 0;
  std::size_t next = 0;
  // Two in, one out, so the taken part of the queue is compacted on the way.
  for (int round = 0; round < 500; ++round) {
    for (int i = 0; i < 2; ++i, ++pushed) {
      ASSERT_TRUE(inbox.push({owner, protocol::ByteView(owner->data(), pushed % 1000), false}));
    }
    auto chunk = inbox.tryTake();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->data.size(), next++ % 1000);
  }
  while (auto chunk = inbox.tryTake()) EXPECT_EQ(chunk->data.size(), next++ % 1000);
  EXPECT_EQ(next, pushed);
  EXPECT_EQ(inbox.heldBytes(), 0u);
}

}  // namespace
}  // namespace brivvo::net
