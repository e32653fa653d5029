// The cluster's cache of routes, without Redis: entries last their own
// time, and names made up by visitors cannot grow it past its bound.

#include "server/cluster/route_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using Cache = RouteCache<int>;  // a route is a number here
using Clock = Cache::Clock;

TEST(RouteCache, EntriesLastTheirTimeAndAreReplacedOrForgotten) {
  Cache cache(16);
  const auto t0 = Clock::now();
  cache.put("live", 1, t0 + 2s, t0);
  cache.put("none", 0, t0 + 300ms, t0);
  ASSERT_NE(cache.find("live", t0 + 1s), nullptr);
  EXPECT_EQ(*cache.find("live", t0 + 1s), 1);
  EXPECT_EQ(cache.find("none", t0 + 300ms), nullptr) << "its time is up";
  EXPECT_EQ(cache.size(), 1u) << "an entry found past its time goes";

  cache.put("live", 7, t0 + 5s, t0 + 1s);
  EXPECT_EQ(*cache.find("live", t0 + 3s), 7) << "a new route replaces the old, with its time";
  EXPECT_EQ(cache.size(), 1u);
  cache.forget("live");
  EXPECT_EQ(cache.find("live", t0 + 3s), nullptr);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(RouteCache, ManyDistinctNamesStayWithinTheBound) {
  Cache cache(1000);
  const auto t0 = Clock::now();
  cache.put("busy", 1, t0 + 2s, t0);
  // Made-up names, each looked up once and found unclaimed, faster than
  // their entries run out.
  for (int i = 0; i < 100'000; ++i) {
    const auto now = t0 + std::chrono::microseconds(i);
    cache.put("x" + std::to_string(i), 0, now + 300ms, now);
    ASSERT_LE(cache.size(), 1000u);
  }
  EXPECT_EQ(cache.size(), 1000u);
  // A full table gives up the entry that runs out soonest: the made-up
  // names go before the route that lasts longer.
  ASSERT_NE(cache.find("busy", t0 + 100ms), nullptr);
  EXPECT_EQ(cache.find("x0", t0 + 100ms), nullptr);
  EXPECT_NE(cache.find("x99999", t0 + 100ms), nullptr);

  // Entries past their time go as soon as another is added.
  cache.put("later", 1, t0 + 10s, t0 + 3s);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace brivvo::server
