// What an accept loop logs about failures it retries every 100 ms.

#include "net/accept_failures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace brivvo::net {
namespace {

using namespace std::chrono_literals;
using Clock = AcceptFailures::Clock;

// The times are fed in as t0 plus an offset, so three minutes of failures run without a wait. Each
// reason keeps its own interval and count: the abort said at 300ms neither resets nor adds to the
// open-files count, so the failures at 100, 200 and 400ms make the "3 more" at 60s.
TEST(AcceptFailures, EachKindOnceAnIntervalWithWhatWentUnsaid) {
  AcceptFailures failures("node listener: accept", 1min);
  const auto t0 = Clock::now();
  struct Step {
    // Offset from t0, not from the step before.
    Clock::duration at;
    std::string reason;
    // Empty when the failure is counted but not said.
    std::optional<std::string> line;
  };
  const std::string full = "node listener: accept: Too many open files";
  const Step steps[] = {
      {0ms, "Too many open files", full},
      {100ms, "Too many open files", std::nullopt},
      {200ms, "Too many open files", std::nullopt},
      {300ms, "Software caused connection abort",
       "node listener: accept: Software caused connection abort"},
      {400ms, "Too many open files", std::nullopt},
      {60s, "Too many open files", full + " (3 more since it was last said)"},
      {60s + 100ms, "Too many open files", std::nullopt},
      // Gone for an interval and back: said at once, the count started over.
      {3min, "Software caused connection abort",
       "node listener: accept: Software caused connection abort"},
      {3min + 100ms, "Too many open files", full},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count());
    // The steps share one object, so their order matters: exactly 60s after the first line already
    // counts as a full interval.
    EXPECT_EQ(failures.failed(step.reason, t0 + step.at), step.line);
  }
}

}  // namespace
}  // namespace brivvo::net
