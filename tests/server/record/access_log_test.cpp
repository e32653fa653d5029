// The access log's line.

#include "server/record/access_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Formats one filled-in record and compares the whole line, so a change in field order, escaping
// or units fails here.
TEST(AccessLog, LineHoldsNoQueryAndNoRawControlBytes) {
  AccessRecord record;
  record.tunnel = "abc";
  record.method = "GET";
  record.target = "/a b\x1b?token=secret";
  record.status = 200;
  // 1234567 us prints as 1234.567ms, milliseconds with three decimals.
  record.duration = 1234567us;
  record.bytes = 42;
  EXPECT_EQ(formatAccessLine(record), "access abc GET /a\\x20b\\x1B 200 1234.567ms 42B");
}

}  // namespace
}  // namespace brivvo::server
