// How one byte is written inside each kind of quoted string.

#include "util/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace brivvo {
namespace {

TEST(Escape, OneTableForEveryQuotedText) {
  // The NUL is appended as a counted string, since a literal passed as const char* ends at its
  // first NUL and would lose the bytes after it.
  const std::string every =
      std::string("\"\\\n\t\r") + std::string(1, '\0') + "\a\b\v\f\x1b\x01\x7f<&>\xc3\xa9z";
  struct Case {
    QuoteStyle style;
    const char* quoted;
  };
  const Case cases[] = {
      {QuoteStyle::flag, R"("\"\\\n\t\r\x00\x07\x08\x0b\x0c\x1b\x01\x7f<&>)"
                         "\xc3\xa9"
                         R"(z")"},
      {QuoteStyle::yaml, R"("\"\\\n\t\r\0\a\b\v\f\e\x01\x7f<&>)"
                         "\xc3\xa9"
                         R"(z")"},
      {QuoteStyle::json, R"("\"\\\n\t\r\u0000\u0007\u0008\u000b\u000c\u001b\u0001)"
                         "\x7f"
                         R"(\u003c\u0026\u003e)"
                         "\xc3\xa9"
                         R"(z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    EXPECT_EQ(doubleQuoted(every, c.style), c.quoted);
  }
}

}  // namespace
}  // namespace brivvo
