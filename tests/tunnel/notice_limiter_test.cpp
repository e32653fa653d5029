// Notices about one thing at most once a minute, in a bounded table.

#include "tunnel/notice_limiter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace brivvo::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(NoticeLimiter, OncePerIntervalPerKeyWithinABoundedTable) {
  const auto t0 = NoticeLimiter::Clock::now();
  NoticeLimiter limiter(std::chrono::minutes(1), 2);
  EXPECT_TRUE(limiter.allow("/a", t0));
  EXPECT_FALSE(limiter.allow("/a", t0 + 59s));
  EXPECT_TRUE(limiter.allow("/b", t0 + 1s));
  EXPECT_FALSE(limiter.allow("/c", t0 + 2s)) << "table full, nothing expired";
  EXPECT_TRUE(limiter.allow("/a", t0 + 60s));
  EXPECT_TRUE(limiter.allow("/c", t0 + 62s)) << "/b expired and made room";
}

}  // namespace
}  // namespace brivvo::tunnel
