#include "util/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <thread>

namespace brivvo {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, ItsExpiryRunsOnceUnlessItGoesFirst) {
  boost::asio::io_context io;
  int expired = 0;
  Deadline late(io.get_executor(), 1ms, [&] { ++expired; });
  std::optional<Deadline> gone;
  int goneExpired = 0;
  gone.emplace(io.get_executor(), 1ms, [&] { ++goneExpired; });
  gone.reset();
  io.run_for(50ms);
  EXPECT_EQ(expired, 1);
  EXPECT_TRUE(late.expired());
  EXPECT_EQ(goneExpired, 0);
}

// Two limits that pass in the same turn: the first to expire cancels the
// second, whose completion is then queued already. A timer's cancel cannot
// recall it, so the second's handler would still act on what it guards;
// the deadline's does nothing.
TEST(Deadline, ACancelInTheTurnItExpiredInLeavesItsExpiryUndone) {
  boost::asio::io_context io;
  std::optional<Deadline> second;
  int secondExpired = 0;
  Deadline first(io.get_executor(), 1ms, [&] { second->cancel(); });
  second.emplace(io.get_executor(), 2ms, [&] { ++secondExpired; });
  // Both expired before the loop looks at its timers once.
  std::this_thread::sleep_for(20ms);
  io.run_for(50ms);
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(second->expired());
  EXPECT_EQ(secondExpired, 0);

  // The same two waits on plain timers: the second handler runs, success.
  boost::asio::steady_timer a(io, 1ms), b(io, 2ms);
  bool bRanAsExpired = false;
  a.async_wait([&](boost::system::error_code) { b.cancel(); });
  b.async_wait([&](boost::system::error_code ec) { bRanAsExpired = !ec; });
  std::this_thread::sleep_for(20ms);
  io.restart();
  io.run_for(50ms);
  EXPECT_TRUE(bRanAsExpired) << "the plain timers no longer show the race this guards against";
}

}  // namespace
}  // namespace brivvo
