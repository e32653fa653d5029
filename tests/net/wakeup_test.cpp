// The engine's hand-built waits: a task parked in a Wakeup resumes when told,
// when cancelled, or when the Wakeup goes; a second waiter is turned away.

#include "net/wakeup.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace brivvo::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Starts a wait on `wakeup` as a task of its own, cancellable through
// `stop`; its outcome lands in the returned slot.
std::shared_ptr<std::optional<error_code>> startWait(asio::io_context& ioc, Wakeup& wakeup,
                                                     asio::cancellation_signal& stop) {
  auto outcome = std::make_shared<std::optional<error_code>>();
  asio::co_spawn(
      ioc,
      [&wakeup, outcome]() -> asio::awaitable<void> { outcome->emplace(co_await wakeup.wait()); },
      asio::bind_cancellation_slot(stop.slot(), [](std::exception_ptr) {}));
  ioc.restart();
  ioc.poll();
  return outcome;
}

TEST(Wakeup, EveryWayAWaitEnds) {
  asio::io_context ioc;
  asio::cancellation_signal stop;
  asio::cancellation_signal other;
  Wakeup wakeup(ioc.get_executor());

  // Told before anyone waits: kept, and several count as one.
  wakeup.notify();
  wakeup.notify();
  auto early = startWait(ioc, wakeup, stop);
  ASSERT_TRUE(*early);
  EXPECT_FALSE(**early);
  auto parked = startWait(ioc, wakeup, stop);
  EXPECT_FALSE(*parked) << "the two notifies counted twice";
  EXPECT_TRUE(wakeup.waiting());

  // A second waiter is turned away at once; the first goes on waiting.
  auto second = startWait(ioc, wakeup, other);
  ASSERT_TRUE(*second);
  EXPECT_EQ(**second, asio::error::already_started);
  EXPECT_TRUE(wakeup.waiting());
  wakeup.notify();
  ioc.restart();
  ioc.poll();
  ASSERT_TRUE(*parked);
  EXPECT_FALSE(**parked);

  // Cancelled: the wait ends, and the Wakeup serves the next waiter.
  auto cancelled = startWait(ioc, wakeup, stop);
  stop.emit(asio::cancellation_type::terminal);
  ioc.restart();
  ioc.poll();
  ASSERT_TRUE(*cancelled);
  EXPECT_EQ(**cancelled, asio::error::operation_aborted);
  EXPECT_FALSE(wakeup.waiting());
  auto next = startWait(ioc, wakeup, other);
  wakeup.notify();
  ioc.restart();
  ioc.poll();
  ASSERT_TRUE(*next);
  EXPECT_FALSE(**next);

  // Gone with a waiter parked: it is resumed, never left behind.
  std::shared_ptr<std::optional<error_code>> orphan;
  asio::cancellation_signal unused;  // outlives the wait, as a task's signal does
  {
    Wakeup shortLived(ioc.get_executor());
    orphan = startWait(ioc, shortLived, unused);
    EXPECT_FALSE(*orphan);
  }
  ioc.restart();
  ioc.poll();
  ASSERT_TRUE(*orphan);
  EXPECT_EQ(**orphan, asio::error::operation_aborted);
  ioc.restart();
  EXPECT_EQ(ioc.poll(), 0u) << "nothing left parked";
}

}  // namespace
}  // namespace brivvo::net
