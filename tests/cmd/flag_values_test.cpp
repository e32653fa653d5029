/*
 * Checks how option text becomes integers and switches, and how text is quoted for messages. Both
 * parsers return either a value or an error, so the tests assert the state with ok() before they
 * read one or the other. The tables hold one spelling per row, and the input is added to the
 * failure report to show which row broke.
 */
#include "cmd/flag_values.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace brivvo::cmd {
namespace {

TEST(ParseInteger, ReadsEveryBaseSignAndSeparator) {
  struct Case {
    std::string text;
    // The whole 64-bit range must be reachable. -9223372036854775808 has no positive twin, so
    // reading the digits as a signed number and negating last would overflow.
    std::int64_t value;
  };
  // A bare leading 0 means octal just as 0o does, so 017 is 1*8 + 7 = 15. An underscore may stand
  // between digits or right after a base prefix: 0x_1F is 31.
  const std::vector<Case> cases = {
      {"0", 0},
      {"8080", 8080},
      {"+42", 42},
      {"-5", -5},
      {"0x10", 16},
      {"0XfF", 255},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_17", 15},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto parsed = parseInteger(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(ParseInteger, RejectsMalformedAndOversizedNumbers) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Syntax and range are told apart: 08 fails because 8 is no octal digit, while a number one past
  // either 64-bit limit is well formed but too large.
  const std::vector<Case> cases = {
      {"", "invalid syntax"},
      {"abc", "invalid syntax"},
      {"-", "invalid syntax"},
      {"+", "invalid syntax"},
      {"12a", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1 ", "invalid syntax"},
      {"0x", "invalid syntax"},
      {"0b", "invalid syntax"},
      {"0b102", "invalid syntax"},
      {"08", "invalid syntax"},
      {"0o8", "invalid syntax"},
      {"1.5", "invalid syntax"},
      {"_1", "invalid syntax"},
      {"1_", "invalid syntax"},
      {"1__0", "invalid syntax"},
      {"0x_", "invalid syntax"},
      {"--1", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999", "value out of range"},
      {"0x10000000000000000", "value out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = parseInteger(c.text);
    // The value is streamed only if the assertion fails, which is when parsing succeeded and there
    // is a value to read.
    ASSERT_FALSE(parsed.ok()) << "\"" << c.text << "\" gave " << *parsed;
    EXPECT_EQ(parsed.error().message, c.reason) << c.text;
  }
}

TEST(ParseSwitch, AcceptsExactlyTheListedSpellings) {
  for (const char* on : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto parsed = parseSwitch(on);
    ASSERT_TRUE(parsed.ok()) << on;
    EXPECT_TRUE(*parsed) << on;
  }
  for (const char* off : {"0", "f", "F", "false", "FALSE", "False"}) {
    auto parsed = parseSwitch(off);
    ASSERT_TRUE(parsed.ok()) << off;
    EXPECT_FALSE(*parsed) << off;
  }
  // Input is neither trimmed nor matched without regard to case, so "true " and tRUE fail.
  for (const char* bad : {"", "yes", "on", "tRUE", "2", "true "}) {
    auto parsed = parseSwitch(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().message, "invalid syntax");
  }
}

TEST(Quoted, EscapesWhatWouldBreakTheMessage) {
  EXPECT_EQ(quoted("foo"), "\"foo\"");
  EXPECT_EQ(quoted(""), "\"\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Newline and tab get short escapes and byte 1 becomes \x01, while the multi-byte check mark
  // below passes unchanged.
  EXPECT_EQ(quoted("line\nnext\t\x01"), "\"line\\nnext\\t\\x01\"");
  EXPECT_EQ(quoted("✓"), "\"✓\"");
}

}  // namespace
}  // namespace brivvo::cmd
