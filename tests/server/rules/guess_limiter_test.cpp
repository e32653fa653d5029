// Wrong guesses of secrets, per address.

#include "server/rules/guess_limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(GuessLimiter, WrongGuessesEmptyABucketThatRefillsOverAMinute) {
  const auto t0 = GuessLimiter::Clock::now();
  GuessLimiter limiter(3);
  EXPECT_FALSE(limiter.blocked("10.0.0.1", t0));
  for (int i = 0; i < 3; ++i) limiter.failed("10.0.0.1", t0);
  auto wait = limiter.blocked("10.0.0.1", t0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 21s);  // one guess back after 20 s, rounded up
  EXPECT_FALSE(limiter.blocked("10.0.0.2", t0)) << "other addresses are not affected";
  EXPECT_TRUE(limiter.blocked("10.0.0.1", t0 + 19s));
  EXPECT_FALSE(limiter.blocked("10.0.0.1", t0 + 21s));
  limiter.failed("10.0.0.1", t0 + 21s);
  EXPECT_TRUE(limiter.blocked("10.0.0.1", t0 + 21s));
  EXPECT_FALSE(limiter.blocked("10.0.0.1", t0 + 5min)) << "refilled, never beyond full";

  struct Case {
    const char* address;
    const char* key;
  };
  for (const Case& c : {Case{"192.0.2.7", "192.0.2.7"}, Case{"::ffff:192.0.2.7", "192.0.2.7"},
                        Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                        Case{"2001:db8:1:2::9", "2001:db8:1:2::/64"},
                        Case{"2001:db8::1", "2001:db8:0:0::/64"}, Case{"::1", "0:0:0:0::/64"}}) {
    EXPECT_EQ(GuessLimiter::keyOf(c.address), c.key) << c.address;
  }

  // The table is bounded: full buckets go first, then the oldest.
  GuessLimiter small(2, 2);
  small.failed("10.0.0.1", t0);
  small.failed("10.0.0.2", t0 + 1s);
  small.failed("10.0.0.3", t0 + 2s);
  EXPECT_EQ(small.size(), 2u);
  small.failed("10.0.0.3", t0 + 2s);
  small.failed("10.0.0.3", t0 + 2s);
  EXPECT_TRUE(small.blocked("10.0.0.3", t0 + 2s));
}

}  // namespace
}  // namespace brivvo::server
