#include "tunnel/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace brivvo::tunnel {
namespace {

using std::chrono::milliseconds;

TEST(Backoff, DoublesFromHalfASecondToThirtyWithASpread) {
  Backoff middle;
  std::vector<long long> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(middle.next(0.5).count());
  EXPECT_EQ(waits,
            (std::vector<long long>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));

  // The spread: a fifth either way of the scheduled wait.
  Backoff low, high;
  for (int i = 0; i < 8; ++i) {
    (void)low.next(0.0);
    (void)high.next(0.999);
  }
  EXPECT_EQ(low.next(0.0), milliseconds(24000));
  EXPECT_GE(high.next(0.999).count(), 35900);

  // After a success, the next loss starts over.
  middle.reset();
  EXPECT_EQ(middle.next(0.5), milliseconds(500));
}

}  // namespace
}  // namespace brivvo::tunnel
