#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "util/ascii.h"
#include "util/host_port.h"
#include "util/sha256.h"
#include "util/utf8.h"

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

TEST(HostPort, Split) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::string_view port;
    bool hasPort;
    bool wellFormed;
  };
  const Case cases[] = {
      {"example.com", "example.com", "", false, true},
      {"example.com:8080", "example.com", "8080", true, true},
      {"example.com:", "example.com", "", true, true},
      {"127.0.0.1:7800", "127.0.0.1", "7800", true, true},
      {"[::1]", "::1", "", false, true},
      {"[::1]:443", "::1", "443", true, true},
      {"::1", "::1", "", false, true},  // IPv6 without brackets has no port
      {"[::1", "::1", "", false, false},
      {"[::1]x", "::1", "", false, false},
      {"", "", "", false, true},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.text);
    EXPECT_EQ(split.host, c.host) << c.text;
    EXPECT_EQ(split.port, c.port) << c.text;
    EXPECT_EQ(split.hasPort, c.hasPort) << c.text;
    EXPECT_EQ(split.wellFormed, c.wellFormed) << c.text;
  }
}

TEST(Sha256, KnownDigestAndComparison) {
  Sha256Digest abc = sha256("abc");
  std::string hex;
  for (auto byte : abc) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(sameDigest(abc, sha256("abc")));
  EXPECT_FALSE(sameDigest(abc, sha256("abd")));
}

}  // namespace
}  // namespace brivvo
