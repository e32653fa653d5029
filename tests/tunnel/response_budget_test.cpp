#include "tunnel/response_budget.h"

#include <gtest/gtest.h>

namespace brivvo::tunnel {
namespace {

TEST(ResponseBudget, SharesGrowWithinTheBudgetAndTheDueOneAlwaysPasses) {
  ResponseBudget budget(100);
  struct Step {
    std::uint64_t seq;
    std::uint64_t total;
    bool due;
    bool granted;
    std::uint64_t heldAfter;
  };
  const Step steps[] = {
      {2, 40, false, true, 40},  {3, 50, false, true, 90},
      {3, 30, false, true, 90},   // a share never shrinks by growing
      {4, 20, false, false, 90},  // past the budget: refused, nothing taken
      {2, 50, false, true, 100},  // exactly to the budget
      {1, 500, true, true, 600},  // its turn has come: it frees the others
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("seq " + std::to_string(step.seq) + " to " + std::to_string(step.total));
    EXPECT_EQ(budget.grow(step.seq, step.total, step.due), step.granted);
    EXPECT_EQ(budget.held(), step.heldAfter);
  }
  EXPECT_TRUE(budget.full());
  EXPECT_EQ(budget.peak(), 600u);
  budget.release(1);
  budget.release(1);  // once only
  budget.release(4);  // never granted anything
  EXPECT_EQ(budget.held(), 100u);
  budget.release(2);
  EXPECT_FALSE(budget.full());
  EXPECT_TRUE(budget.grow(4, 20, false));
  EXPECT_EQ(budget.held(), 70u);
}

}  // namespace
}  // namespace brivvo::tunnel
