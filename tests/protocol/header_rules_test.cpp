/*
 * Checks the character rules for header names, values and tokens, and the canonical spelling of
 * names. The table shows that a letter is capitalized at the start and after a hyphen, not after a
 * dot or underscore, and that a name with a byte outside the token set comes back unchanged.
 */
#include "protocol/header_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace brivvo::protocol {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"x-FORWARDED-for", "X-Forwarded-For"},
      {"HOST", "Host"},
      {"sec-fetch-", "Sec-Fetch-"},
      {"-sec--fetch", "-Sec--Fetch"},
      {"x-1abc", "X-1abc"},
      {"www-authenticate_x", "Www-Authenticate_x"},
      {"a.b~c", "A.b~c"},
      {"content type", "content type"},
      {"x-foo:", "x-foo:"},
      {"ümlaut-x", "ümlaut-x"},
      {"x-\x7f", "x-\x7f"},
      {"x_custom", "X_custom"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalHeaderKey(c.name), c.expected);
    // A name is canonical exactly when converting it changes nothing; the next check adds that a
    // converted name needs no second pass.
    EXPECT_EQ(isCanonicalHeaderKey(c.name), c.expected == c.name);
    EXPECT_TRUE(isCanonicalHeaderKey(c.expected));
  }
}

TEST(HeaderRules, TokenNamesAndValues) {
  for (char c : std::string("!#$%&'*+-.^_`|~09azAZ")) {
    EXPECT_TRUE(isTokenChar(c)) << c;
  }
  for (char c : std::string(" \"(),/:;<=>?@[\\]{}\t\x7f\x80")) {
    EXPECT_FALSE(isTokenChar(c)) << static_cast<int>(static_cast<unsigned char>(c));
  }
  // Tested apart because a std::string built from a literal ends at the first NUL, so the loop
  // above could not include it.
  EXPECT_FALSE(isTokenChar('\0'));

  EXPECT_TRUE(isValidHeaderName("X-Custom_1"));
  EXPECT_FALSE(isValidHeaderName(""));
  EXPECT_FALSE(isValidHeaderName("X Custom"));
  EXPECT_FALSE(isValidHeaderName("X:"));

  EXPECT_TRUE(isValidHeaderValue(""));
  EXPECT_TRUE(isValidHeaderValue("text/html; q=0.9\t\xff"));
  EXPECT_FALSE(isValidHeaderValue("a\rb"));
  EXPECT_FALSE(isValidHeaderValue("a\nb"));
  EXPECT_FALSE(isValidHeaderValue(std::string("a\0b", 3)));
  // The stricter of the two rules both ends once had: no control byte but tab.
  EXPECT_FALSE(isValidHeaderValue("a\x7f"));
  EXPECT_FALSE(isValidHeaderValue("\x01"));
  // The literal is split because \x1bb would be read as one hex escape.
  EXPECT_FALSE(
      isValidHeaderValue("a\x1b"
                         "b"));

  EXPECT_TRUE(isToken("GET"));
  for (const char* bad : {"", "GE T", "GET\r", "a(b", "a/b", "caf\xc3\xa9", "a\"b"}) {
    EXPECT_FALSE(isToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace brivvo::protocol
