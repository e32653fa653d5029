// ASCII case and blanks, whatever the locale.

#include "util/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace brivvo {
namespace {

TEST(Ascii, CaseAndBlanksIgnoreTheLocaleAndNonAscii) {
  EXPECT_EQ(asciiLower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_TRUE(equalsIgnoringCase("Upgrade", "uPGRADE"));
  EXPECT_FALSE(equalsIgnoringCase("Upgrade", "Upgrades"));
  // 0xC9 and 0xE9 are one letter in Latin-1, never equal here.
  EXPECT_FALSE(equalsIgnoringCase("\xc9", "\xe9"));
  EXPECT_TRUE(startsWithIgnoringCase("Proxy-Authorization", "proxy-"));
  EXPECT_EQ(trimBlanks(" \t value \t"), "value");
  EXPECT_EQ(trimBlanks("\r\nvalue\r\n"), "\r\nvalue\r\n");
  EXPECT_EQ(trimSpace("\r\n\v\f value\t\r\n"), "value");
  EXPECT_EQ(trimSpace(" \t "), "");
}

}  // namespace
}  // namespace brivvo
