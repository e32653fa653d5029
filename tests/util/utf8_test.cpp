// UTF-8: what is valid, and what removing the invalid keeps.

#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace brivvo {
namespace {

TEST(Utf8, RemoveInvalidKeepsEveryValidSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "ab"},
      {"__NEXT\x80\x81_RSC", "__NEXT_RSC"},
      {"\xc3", ""},  // cut short at the end
      {"\xe2\x82"
       "x",
       "x"},                     // cut short before an ASCII byte
      {"\xc0\xaf", ""},          // overlong form
      {"\xe0\x80\xaf", ""},      // overlong three-byte form
      {"\xed\xa0\x80", ""},      // surrogate
      {"\xf4\x90\x80\x80", ""},  // above U+10FFFF
      {"\xf5\x80\x80\x80", ""},  // lead byte never valid
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // highest valid forms
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
      {"\x80\xc3\xa9\x80", "\xc3\xa9"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(removeInvalidUtf8(input), want) << input;
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUtf8("caf\xc3"));
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));
  EXPECT_EQ(utf8SequenceLength("a\xe2\x82\xac", 1), 3u);
  EXPECT_EQ(utf8SequenceLength("a", 1), 0u) << "past the end";
}

}  // namespace
}  // namespace brivvo
