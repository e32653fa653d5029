#include "net/credit.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace brivvo::net {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWindow = 1000;

using Clock = ReceiveWindow::Clock;

// The receiver grants once half a window has been passed on, exactly what
// was passed on while the consumer lags behind, and doubles the window
// (within the budget and the bound) when the flow held nothing at the grant
// or the last half window went on quickly.
TEST(ReceiveWindow, GrantsHalfWindowsAndGrowsOnlyWhenTheWindowIsTheBound) {
  struct Step {
    std::size_t arrived;
    std::size_t consumed;
    std::chrono::milliseconds after;  // since the step before
    std::uint32_t grant;
    std::uint64_t window;
  };
  WindowBudget budget(1500);
  ReceiveWindow window(kWindow, 4000, &budget);
  const std::vector<Step> steps = {
      {400, 400, 0ms, 0, 1000},        // under half: nothing yet
      {600, 200, 100ms, 600, 1000},    // the consumer is behind, and slow: no growth
      {0, 400, 100ms, 0, 1000},        // under half again
      {600, 600, 100ms, 2000, 2000},   // it holds nothing: doubles, the growth granted too
      {2000, 1000, 1ms, 1500, 2500},   // behind but quick: grows by what the budget has left
      {0, 1000, 100ms, 0, 2500},       // under half of the grown window
      {1000, 1000, 100ms, 2000, 2500}, // the budget is spent: no more growth
  };

  auto now = Clock::now();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    now += step.after;
    ASSERT_TRUE(window.received(step.arrived)) << "step " << i;
    EXPECT_EQ(window.consumed(step.consumed, now), step.grant) << "step " << i;
    EXPECT_EQ(window.window(), step.window) << "step " << i;
  }
  EXPECT_EQ(budget.left(), 0u);
}

TEST(ReceiveWindow, RefusesDataBeyondTheCreditButLetsAWholeMessageOverdraw) {
  ReceiveWindow bytes(kWindow, kWindow);
  EXPECT_TRUE(bytes.received(999));
  EXPECT_FALSE(bytes.received(2));
  EXPECT_TRUE(bytes.received(1));
  EXPECT_FALSE(bytes.received(1));

  ReceiveWindow messages(kWindow, kWindow);
  EXPECT_TRUE(messages.received(999, true));
  EXPECT_TRUE(messages.received(5000, true));  // one byte of credit was left
  EXPECT_FALSE(messages.received(1, true));
  EXPECT_TRUE(messages.received(0, true));  // an empty message costs nothing
}

TEST(ReceiveWindow, GivesItsGrowthBackToTheBudgetWhenItGoes) {
  WindowBudget budget(10'000);
  {
    ReceiveWindow window(kWindow, 8000, &budget);
    ASSERT_TRUE(window.received(1000));
    EXPECT_EQ(window.consumed(1000, Clock::now()), 2000u);
    EXPECT_EQ(budget.left(), 9000u);
  }
  EXPECT_EQ(budget.left(), 10'000u);
}

// Sends whole messages 5 bytes larger than the credit left, each once some
// is left, and says what it saw.
boost::asio::awaitable<void> overdrawingSender(SendCredit& credit, std::vector<std::string>& seen) {
  for (int round = 0; round < 3; ++round) {
    const bool ok = co_await credit.available();
    seen.push_back((ok ? "go " : "closed ") + std::to_string(credit.left()));
    if (!ok) co_return;
    credit.spend(credit.left() + 5);
  }
}

TEST(SendCredit, WaitsWhileNoneIsLeftAndWakesOnAGrantOrAClose) {
  boost::asio::io_context io;
  SendCredit credit(io.get_executor(), 10);
  std::vector<std::string> seen;
  boost::asio::co_spawn(io, overdrawingSender(credit, seen), boost::asio::detached);
  io.poll();
  ASSERT_EQ(seen, std::vector<std::string>{"go 10"});
  io.restart();
  credit.grant(3);  // still 2 short: the sender keeps waiting
  io.poll();
  EXPECT_EQ(seen.size(), 1u);
  io.restart();
  credit.grant(4);
  io.poll();
  ASSERT_EQ(seen, (std::vector<std::string>{"go 10", "go 2"}));
  io.restart();
  credit.close();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"go 10", "go 2", "closed 0"}));
}

}  // namespace
}  // namespace brivvo::net
