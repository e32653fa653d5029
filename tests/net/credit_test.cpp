#include "net/credit.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace brivvo::net {
namespace {

constexpr std::uint32_t kWindow = 1000;

// The receiver grants once half a window has been passed on, exactly what
// was passed on while the consumer lags, and doubles the window (within the
// budget and the bound) each time the consumer has drained all it held.
TEST(ReceiveWindow, GrantsHalfWindowsAndGrowsOnlyWhileTheConsumerKeepsUp) {
  struct Step {
    std::size_t arrived;
    std::size_t consumed;
    bool drained;
    std::uint32_t grant;
    std::uint64_t window;
  };
  WindowBudget budget(1500);
  ReceiveWindow window(kWindow, 4000, &budget);
  const std::vector<Step> steps = {
      {400, 400, false, 0, 1000},    // under half: nothing yet
      {200, 200, false, 600, 1000},  // half passed on, consumer behind: no growth
      {1000, 500, false, 500, 1000},
      {0, 500, true, 1500, 2000},      // drained: the window doubles, the growth granted too
      {2000, 1000, true, 1500, 2500},  // the budget has 500 left: grows by that much only
      {0, 1000, true, 0, 2500},        // under half of the grown window
      {1000, 1000, true, 2000, 2500},  // the budget is spent: no more growth
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    ASSERT_TRUE(window.received(step.arrived)) << "step " << i;
    EXPECT_EQ(window.consumed(step.consumed, step.drained), step.grant) << "step " << i;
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
    EXPECT_EQ(window.consumed(1000, true), 2000u);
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
