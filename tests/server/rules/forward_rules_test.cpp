// How a public request's fields are forwarded and a response's fields written
// back.

#include "server/rules/forward_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <set>
#include <sstream>
#include <string>

#include "protocol/header_block.h"
#include "protocol/json_writer.h"

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ForwardRules, CookiesStayWithTheirTunnel) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a=1; Path=/; HttpOnly", "a=1; Path=/; HttpOnly"},
      {"a=1; Domain=abc.example.com; Path=/", "a=1; Domain=abc.example.com; Path=/"},
      {"a=1; domain=.ABC.example.com", "a=1; domain=.ABC.example.com"},
      {"a=1; Domain=example.com; Path=/", "a=1; Path=/"},
      {"a=1; Domain=.example.com", "a=1"},
      {"a=1; Path=/; DOMAIN = localhost ; Secure", "a=1; Path=/; Secure"},
      {"a=1; Domain=other.example.com", "a=1"},
      {"a=1; Domain=", "a=1"},
      {"Domain=x; Path=/", "Domain=x; Path=/"},  // the cookie's own name, not an attribute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cookieForTunnel(c.in, "abc.example.com"), c.out);
  }
  protocol::HeaderMap headers{{"Set-Cookie", {"s=1; Domain=localhost", "t=2"}}};
  ResponseShape shape{200, false, "abc.localhost"};
  HeaderLines lines = responseHeaderLines(headers, 0, shape);
  EXPECT_EQ(lines,
            (HeaderLines{{"Set-Cookie", "s=1"}, {"Set-Cookie", "t=2"}, {"Content-Length", "0"}}));
}

TEST(ForwardRules, ForwardedFields) {
  HeaderView lines{
      {"Host", "abc.localhost:7800"},
      {"user-agent", "curl/8"},
      {"Connection", "keep-alive, X-Hop"},
      {"X-Hop", "secret"},
      {"Keep-Alive", "timeout=5"},
      {"Proxy-Authorization", "Basic eA=="},
      {"TE", "trailers"},
      {"Transfer-Encoding", "chunked"},
      {"Upgrade", "h2c"},
      {"Content-Length", "5"},
      {"Expect", "100-continue"},
      {"Accept", "a"},
      {"ACCEPT", "b"},
      {"X-Forwarded-For", "10.0.0.1, 10.0.0.2"},
      {"X-Forwarded-Proto", "spoofed"},
      {"Via", "1.0 corp-proxy"},
  };
  ForwardContext context{"127.0.0.1", "https", "abc.localhost:7800", "localhost:7800"};
  protocol::HeaderMap expected{
      {"Accept", {"a", "b"}},
      {"Host", {"abc.localhost:7800"}},
      {"User-Agent", {"curl/8"}},
      {"Via", {"1.0 corp-proxy", "1.1 localhost:7800"}},
      {"X-Forwarded-For", {"10.0.0.1, 10.0.0.2, 127.0.0.1"}},
      {"X-Forwarded-Host", {"abc.localhost:7800"}},
      {"X-Forwarded-Proto", {"https"}},
  };
  // Canonical names and gathered values appear when the frame codec writes
  // the fields.
  HeaderLines forwarded = forwardedFields(lines, context);
  EXPECT_EQ(protocol::readHeaderBlock(protocol::writeHeaderLines(headerLinesOf(forwarded))),
            expected);
}

TEST(ForwardRules, LoopDetectionLooksForOurOwnVia) {
  EXPECT_FALSE(cameThroughUs({{"Via", "1.1 corp-proxy"}}, "localhost:7800"));
  EXPECT_FALSE(cameThroughUs({{"X-Via", "1.1 localhost:7800"}}, "localhost:7800"));
  EXPECT_FALSE(cameThroughUs({{"Via", "1.1 localhost:7801"}}, "localhost:7800"));
  EXPECT_TRUE(cameThroughUs({{"Via", "1.1 LocalHost:7800"}}, "localhost:7800"));
  EXPECT_TRUE(cameThroughUs({{"via", "1.0 a, 1.1 localhost:7800 (brivvo)"}}, "localhost:7800"));
  EXPECT_TRUE(cameThroughUs({{"Via", "1.0 a"}, {"Via", "1.1 localhost:7800"}}, "localhost:7800"));
}

TEST(ForwardRules, ResponseHeaderLines) {
  protocol::HeaderMap headers{
      {"Connection", {"close, X-Conn"}},
      {"X-Conn", {"1"}},
      {"Transfer-Encoding", {"chunked"}},
      {"Content-Length", {"999"}},
      {"Content-Type", {"text/plain"}},
      {"Set-Cookie", {"a=1", "b=2"}},
      {"X-Split", {"ok", "bad\r\nInjected: yes"}},
      {"Bad Name", {"x"}},
  };
  HeaderLines expected{{"Content-Type", "text/plain"},
                       {"Set-Cookie", "a=1"},
                       {"Set-Cookie", "b=2"},
                       {"X-Split", "ok"},
                       {"Content-Length", "11"}};
  EXPECT_EQ(responseHeaderLines(headers, 11, {200, false, {}}), expected);

  // HEAD keeps the length GET would have; 204 and 304 carry none.
  HeaderLines head = responseHeaderLines(headers, 0, {200, true, {}});
  EXPECT_EQ(head.back(), (std::pair<std::string, std::string>{"Content-Length", "999"}));
  for (int status : {204, 304}) {
    for (const auto& [name, value] : responseHeaderLines(headers, 0, {status, false, {}})) {
      EXPECT_NE(name, "Content-Length") << status;
    }
  }
  EXPECT_TRUE(responseHasNoBody({304, false, {}}));
  EXPECT_TRUE(responseHasNoBody({200, true, {}}));
  EXPECT_FALSE(responseHasNoBody({404, false, {}}));
}

// The head written by hand is the one Beast's serializer writes for the same
// response, to the byte.
TEST(ForwardRules, PlainResponseHeadIsTheSerializersHead) {
  namespace http = boost::beast::http;
  struct Case {
    int status;
    std::string reason;
    HeaderLines lines;
    bool keepAlive;
  };
  const std::vector<Case> cases = {
      {200, "OK", {{"Content-Type", "text/plain"}, {"Content-Length", "5"}}, true},
      {404, "Not Found", {}, true},
      {204, "No Content", {{"X-Empty", ""}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, false},
      {302, "Found", {{"location", " /next\t"}, {"Connection", "keep-alive"}}, false},
      {299, "Success", {{"Connection", "upgrade"}, {"x-odd-Case", "v a l"}}, true},
      {599, "Server Error", {{"Content-Length", "0"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    http::response<http::span_body<const std::uint8_t>> response;
    response.result(static_cast<unsigned>(c.status));
    response.reason(c.reason);
    for (const auto& [name, value] : c.lines) response.insert(name, value);
    if (!c.keepAlive) response.set(http::field::connection, "close");
    std::ostringstream serialized;
    serialized << response.base();
    const std::optional<std::string> head =
        plainResponseHead(c.status, c.reason, c.lines, c.keepAlive);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(*head, serialized.str());
  }
  // Framing of its own, or a line too long for the general writer's fields:
  // left to it.
  EXPECT_FALSE(plainResponseHead(200, "OK", {{"Transfer-Encoding", "chunked"}}, true));
  EXPECT_FALSE(plainResponseHead(200, "OK", {{"X-Long", std::string(70000, 'a')}}, true));
}

}  // namespace
}  // namespace brivvo::server
