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

}  // namespace
}  // namespace brivvo::net
