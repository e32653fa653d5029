// The order HTTP results leave in: strictly by sequence number, however the
// requests overtake one another.

#include "tunnel/delivery_order.h"

#include <gtest/gtest.h>

#include <string>

namespace brivvo::tunnel {
namespace {

struct Numbered {
  std::uint64_t seq = 0;
};

TEST(DeliveryOrder, ReleasesOnlyInSequence) {
  DeliveryOrder<Numbered> order;
  // Arrival order against what each arrival releases.
  struct Step {
    std::uint64_t arrives;
    std::vector<std::uint64_t> released;
  };
  const Step steps[] = {
      {3, {}}, {2, {}}, {5, {}}, {1, {1, 2, 3}}, {4, {4, 5}}, {7, {}}, {6, {6, 7}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.arrives);
    order.add({step.arrives});
    std::vector<std::uint64_t> released;
    while (auto ready = order.takeNext()) released.push_back(ready->seq);
    EXPECT_EQ(released, step.released);
  }
  EXPECT_EQ(order.next(), 8u);
  EXPECT_EQ(order.waiting(), 0u);
}

TEST(DeliveryOrder, ManyWaitBehindTheFirst) {
  DeliveryOrder<Numbered> order;
  for (std::uint64_t seq = 251; seq >= 2; --seq) order.add({seq});
  EXPECT_FALSE(order.takeNext());
  EXPECT_EQ(order.waiting(), 250u);
  order.add({1});
  for (std::uint64_t seq = 1; seq <= 251; ++seq) {
    auto ready = order.takeNext();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->seq, seq);
  }
  EXPECT_FALSE(order.takeNext());
}

}  // namespace
}  // namespace brivvo::tunnel
