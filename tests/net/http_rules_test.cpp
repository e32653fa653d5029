/*
 * Checks the text rules for HTTP requests: which Host headers pass, how URLs are escaped and
 * split, how send failures are worded and which redirects are followed. Each test runs a table of
 * inputs through free functions that share no state, so rows can be added or moved freely. The URL
 * splitter is held against Boost.URL's parser instead of written-out answers.
 */
#include "net/http_rules.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace brivvo::net {
namespace {

TEST(HttpRules, HostHeaders) {
  // A colon with no digits after it passes, as does an underscore in the name.
  for (const char* good : {"localhost", "localhost:3000", "example.com", "127.0.0.1:80", "[::1]",
                           "[::1]:8080", "host:", "my_host.local", "xn--bcher-kva.example"}) {
    EXPECT_TRUE(isValidHostHeader(good)) << good;
  }
  // An IPv6 address needs its brackets: without them a second colon, as in "a:1:2", is refused.
  // Bytes outside ASCII are refused too, so such names must come in their xn-- form.
  for (const char* bad : {"", ":80", "a b", "a/b", "host:port", "a:1:2", "[::1", "[]", "[::1]x",
                          "host\r\n", "user@host", "caf\xc3\xa9.example"}) {
    EXPECT_FALSE(isValidHostHeader(bad)) << bad;
  }
}

TEST(HttpRules, EscapeRequestURL) {
  // An escape already present stays as it is, so %20 doesn't become %2520. Other bytes are escaped
  // one at a time: the two bytes C3 A9 give %C3%A9. Brackets are escaped in a path but kept around
  // an IPv6 host, and a fragment is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:3000/plain/path?a=1&b=%20", "http://localhost:3000/plain/path?a=1&b=%20"},
      {"http://localhost:3000/a b", "http://localhost:3000/a%20b"},
      {"http://localhost:3000/q?x={\"y\"}|z", "http://localhost:3000/q?x=%7B%22y%22%7D%7Cz"},
      {"http://localhost:3000/caf\xc3\xa9", "http://localhost:3000/caf%C3%A9"},
      {"http://localhost:3000/[x]^`<>\\", "http://localhost:3000/%5Bx%5D%5E%60%3C%3E%5C"},
      {"http://localhost:3000/keep/!$&'()*+,;=:@~._-",
       "http://localhost:3000/keep/!$&'()*+,;=:@~._-"},
      {"http://localhost:3000/page#frag ment", "http://localhost:3000/page"},
      {"http://[::1]:80/x y", "http://[::1]:80/x%20y"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://localhost:3000?q=a b", "http://localhost:3000?q=a%20b"},
      // References keep their shape.
      {"/next page", "/next%20page"},
      {"sibling?x=|", "sibling?x=%7C"},
      {"//other.example/a b", "//other.example/a%20b"},
      {"http://localhost/a\rb", "http://localhost/a\rb"},  // left invalid
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(escapeRequestURL(url), want) << url;
  EXPECT_TRUE(hasControlByte("a\tb"));
  EXPECT_TRUE(hasControlByte("\x7f"));
  // Bytes from 0x80 up are negative where char is signed, so a plain signed "below 0x20"
  // comparison would wrongly count them as control bytes.
  EXPECT_FALSE(hasControlByte("caf\xc3\xa9 ok"));
}

// The hand-split URL reads to what the URI parser makes of it, and every URL
// outside the plainest kind is left to the parser.
TEST(HttpRules, PlainHttpUrlsSplitLikeTheParserReadsThem) {
  for (const char* url : {"http://localhost:3000/", "http://127.0.0.1:8080/a/b?c=d&e=%2F",
                          "http://localhost:3000", "http://localhost:3000?q=1",
                          "http://Local-Host.example/x?", "http://h:1/!$&'()*+,;=:@~._-/%aF",
                          "http://localhost:3000/a?b?c/d", "http://localhost:3000//twice"}) {
    SCOPED_TRACE(url);
    auto plain = splitPlainHttpUrl(url);
    auto parsed = boost::urls::parse_uri(url);
    // Stops here on a refusal, since both results are dereferenced below.
    ASSERT_TRUE(plain);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(plain->hostAndPort, parsed->encoded_host_and_port());
    EXPECT_EQ(plain->host, parsed->host_address());
    EXPECT_EQ(plain->port, parsed->port());
    EXPECT_EQ(plain->pathAndQuery, parsed->encoded_target());
  }
  // Refusal doesn't mean the URL is invalid: https, user info, an IPv6 host or a fragment are all
  // legal, just not plain.
  for (const char* url :
       {"https://localhost/", "HTTP://localhost/", "http://user@localhost/", "http://[::1]:80/",
        "http://localhost:/", "http://localhost:80x/", "http:///path", "http://h/%zz",
        "http://h/50%", "http://h/a#frag", "http://h/a b", "http://h/a\rb", "http://h%41/",
        "http://h_1/", "localhost:3000/", "/relative"}) {
    EXPECT_FALSE(splitPlainHttpUrl(url)) << url;
  }
}

// An all-capitals method keeps only its first capital, an empty one reads as Get, and lower-case
// "post" is left alone.
TEST(HttpRules, SendFailureWording) {
  EXPECT_EQ(describeSendFailure("GET", "http://localhost:3000/", "connection refused"),
            "Get \"http://localhost:3000/\": connection refused");
  EXPECT_EQ(describeSendFailure("", "http://a/", "x"), "Get \"http://a/\": x");
  EXPECT_EQ(describeSendFailure("PROPFIND", "u", "x"), "Propfind \"u\": x");
  EXPECT_EQ(describeSendFailure("post", "u", "x"), "post \"u\": x");
}

TEST(HttpRules, RedirectMethods) {
  struct Case {
    int status;
    const char* method;
    // Empty when the status is not to be followed, as with 304.
    std::optional<RedirectStep> want;
  };
  // 301, 302 and 303 turn the method into GET and drop the body, except that HEAD stays HEAD; 307
  // and 308 repeat both method and body.
  const Case cases[] = {
      {301, "POST", RedirectStep{"GET", false}},
      {302, "PUT", RedirectStep{"GET", false}},
      {303, "DELETE", RedirectStep{"GET", false}},
      {303, "HEAD", RedirectStep{"HEAD", false}},
      {302, "GET", RedirectStep{"GET", false}},
      {307, "POST", RedirectStep{"POST", true}},
      {308, "PATCH", RedirectStep{"PATCH", true}},
      {300, "GET", std::nullopt},
      {304, "GET", std::nullopt},
      {200, "GET", std::nullopt},
  };
  for (const auto& c : cases) {
    auto step = redirectStep(c.status, c.method);
    // Must be an ASSERT: past it, a step that is set means c.want is set too, so reading through
    // it below is defined.
    ASSERT_EQ(step.has_value(), c.want.has_value()) << c.status << " " << c.method;
    if (step) {
      EXPECT_EQ(step->method, c.want->method) << c.status << " " << c.method;
      EXPECT_EQ(step->keepBody, c.want->keepBody) << c.status << " " << c.method;
    }
  }
}

}  // namespace
}  // namespace brivvo::net
