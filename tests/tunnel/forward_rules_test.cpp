/*
 * Checks the forwarding rules as plain function calls, with no tunnel, socket or server involved.
 * A request's header block goes through forwardedHeaders and forwardedHost, and its path through
 * pathFault and localURL. publicLocation works in the other direction, on the Location of a local
 * answer. The tests share no state and can run in any order; the tables name or print the failing
 * row.
 */
#include "tunnel/forward_rules.h"

#include <gtest/gtest.h>

namespace brivvo::tunnel {
namespace {

using protocol::HeaderMap;

TEST(ForwardRules, HeadersInBothModes) {
  // Names that differ only in case are separate members here, yet come out under one canonical
  // name. X-TRACE sorts before x-trace because upper-case letters have lower byte values, so "c"
  // is expected ahead of "a" and "b".
  const HeaderMap block{
      {"Origin", {"https://public.example"}},
      {"REFERER", {"https://public.example/page"}},
      {"Sec-Fetch-Site", {"same-origin"}},
      {"sec-fetch-mode", {"cors"}},
      {"Sec-Fetch", {"kept"}},
      {"Referrer", {"kept too"}},
      {"Host", {"public.example"}},
      {"hOST", {"other"}},
      {"x-trace", {"a", "b"}},
      {"X-TRACE", {"c"}},
      {"Accept", {}},           // no values: adds nothing
      {"Bad Name", {"as is"}},  // not a token: name kept as written
      {"content-type", {""}},
  };
  struct Case {
    bool devMode;
    HeaderLines expected;
  };
  // The lists differ only in Origin, Referer and the two Sec-Fetch- names, which dev mode drops.
  // Bare Sec-Fetch and Referrer are near misses and stay in both modes. Host is in neither list,
  // since forwardedHost decides it.
  const Case cases[] = {
      {false,
       {{"Bad Name", "as is"},
        {"Content-Type", ""},
        {"Origin", "https://public.example"},
        {"Referer", "https://public.example/page"},
        {"Referrer", "kept too"},
        {"Sec-Fetch", "kept"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Site", "same-origin"},
        {"X-Trace", "c"},
        {"X-Trace", "a"},
        {"X-Trace", "b"}}},
      {true,
       {{"Bad Name", "as is"},
        {"Content-Type", ""},
        {"Referrer", "kept too"},
        {"Sec-Fetch", "kept"},
        {"X-Trace", "c"},
        {"X-Trace", "a"},
        {"X-Trace", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devMode ? "dev mode" : "plain");
    EXPECT_EQ(forwardedHeaders(block, c.devMode), c.expected);
  }
}

TEST(ForwardRules, HostRule) {
  struct Case {
    const char* name;
    HeaderMap block;
    bool rewrite;
    std::string host;
  };
  // The public host wins only as a non-empty first value of the member spelled exactly Host, with
  // rewriting off. With {"", "later"} the second value is not tried, and the result is
  // localhost:3000.
  const Case cases[] = {
      {"member Host", {{"Host", {"public.example", "second"}}}, false, "public.example"},
      {"rewrite wins", {{"Host", {"public.example"}}}, true, "localhost:3000"},
      {"other case not looked up", {{"host", {"public.example"}}}, false, "localhost:3000"},
      {"empty first value", {{"Host", {"", "later"}}}, false, "localhost:3000"},
      {"no values", {{"Host", {}}}, false, "localhost:3000"},
      {"no member", {}, false, "localhost:3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forwardedHost(c.block, 3000, c.rewrite), c.host);
  }
}

TEST(ForwardRules, URLAndPath) {
  EXPECT_EQ(localURL(3000, "/a?b=c"), "http://localhost:3000/a?b=c");
  EXPECT_EQ(localURL(8080, ""), "http://localhost:8080");
  EXPECT_EQ(localURL(3000, "/a b?q={x}"), "http://localhost:3000/a%20b?q=%7Bx%7D");
  EXPECT_FALSE(pathFault(""));
  EXPECT_FALSE(pathFault("/"));
  EXPECT_FALSE(pathFault("//twice"));
  EXPECT_TRUE(pathFault("x"));
  EXPECT_TRUE(pathFault("@evil.example/"));
  EXPECT_TRUE(pathFault("?q"));
}

TEST(ForwardRules, LocationOnTheLocalServerMovesToThePublicURL) {
  const std::string pub = "https://abc.tunnel.example";
  const struct {
    std::string_view location;
    std::string_view publicURL;
    std::string_view want;
  } cases[] = {
      {"http://localhost:3000/home?x=1#top", pub, "https://abc.tunnel.example/home?x=1#top"},
      {"http://LOCALHOST:3000", pub, "https://abc.tunnel.example/"},
      {"http://127.0.0.1:3000/a%20b", pub, "https://abc.tunnel.example/a%20b"},
      {"http://[::1]:3000/", "https://abc.tunnel.example/", "https://abc.tunnel.example/"},
      // Anything else is not the local server at this port.
      {"http://localhost:3001/home", pub, "http://localhost:3001/home"},
      {"http://localhost/home", pub, "http://localhost/home"},
      {"https://localhost:3000/home", pub, "https://localhost:3000/home"},
      {"http://127.0.0.2:3000/admin", pub, "http://127.0.0.2:3000/admin"},
      {"https://accounts.example/login", pub, "https://accounts.example/login"},
      {"/relative/path", pub, "/relative/path"},
      {"http://[bad", pub, "http://[bad"},
      // No public URL known: nothing to move it to.
      {"http://localhost:3000/home", "", "http://localhost:3000/home"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publicLocation(c.location, 3000, c.publicURL), c.want) << c.location;
  }
}

}  // namespace
}  // namespace brivvo::tunnel
