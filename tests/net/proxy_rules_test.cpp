#include <gtest/gtest.h>

#include <map>

#include "net/proxy.h"

namespace brivvo::net {
namespace {

using protocol::Bytes;

EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyRules, NoProxyMatching) {
  struct Case {
    const char* noProxy;
    const char* host;
    std::uint16_t port;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "tunnel.example.com", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "tunnel.example.com", 443, true},
      {".example.com", "tunnel.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil.net", 443, false},
      {"EXAMPLE.com", "Tunnel.Example.COM", 443, true},
      {" other.org , example.com ", "example.com", 443, true},
      {"other.org", "example.com", 443, false},
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"10.1.2.3", "10.1.2.3", 443, true},
      {"10.1.2.3", "10.1.2.4", 443, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"10.0.0.0/8", "ten.example.com", 443, false},
      {"2001:db8::/32", "2001:db8::1", 443, true},
      {"2001:db8::/32", "2001:db9::1", 443, false},
      {"2001:db8::/32", "10.0.0.1", 443, false},
      {"10.0.0.0/8", "2001:db8::1", 443, false},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 80, false},
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"", "example.com", 443, false},
      {",,", "example.com", 443, false},
      {".", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " vs " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.bypass);
  }
}

TEST(ProxyRules, LoopbackHosts) {
  for (const char* host :
       {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"localhost.example.com", "128.0.0.1", "::2", "vm", "10.0.0.1"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(ProxyRules, SelectProxyFromEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool secure;
    const char* host;
    std::optional<std::string> proxyHost;  // nullopt: direct
    std::uint16_t proxyPort = 0;
  };
  const Case cases[] = {
      {"nothing set", {}, true, "tunnel.example.com", std::nullopt},
      {"https for wss",
       {{"HTTPS_PROXY", "http://p1:3128"}},
       true,
       "tunnel.example.com",
       "p1",
       3128},
      {"http not used for wss",
       {{"HTTP_PROXY", "http://p1:3128"}},
       true,
       "tunnel.example.com",
       std::nullopt},
      {"http for ws", {{"HTTP_PROXY", "http://p2:8080"}}, false, "tunnel.example.com", "p2", 8080},
      {"lower case accepted", {{"https_proxy", "p3:99"}}, true, "tunnel.example.com", "p3", 99},
      {"upper case first",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       true,
       "tunnel.example.com",
       "upper",
       1},
      {"empty upper falls to lower",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}},
       true,
       "tunnel.example.com",
       "lower",
       2},
      {"NO_PROXY bypasses",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       true,
       "tunnel.example.com",
       std::nullopt},
      {"no_proxy bypasses",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com"}},
       true,
       "tunnel.example.com",
       std::nullopt},
      {"localhost never proxied", {{"HTTP_PROXY", "http://p:1"}}, false, "localhost", std::nullopt},
      {"loopback never proxied", {{"HTTP_PROXY", "http://p:1"}}, false, "127.0.0.1", std::nullopt},
      {"ipv6 loopback never proxied", {{"HTTP_PROXY", "http://p:1"}}, false, "::1", std::nullopt},
      {"socks5 default port",
       {{"HTTPS_PROXY", "socks5://s"}},
       true,
       "tunnel.example.com",
       "s",
       1080},
      {"http default port", {{"HTTPS_PROXY", "http://h"}}, true, "tunnel.example.com", "h", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = selectProxy(c.secure, c.host, 443, fakeEnv(c.env));
    ASSERT_TRUE(proxy.ok()) << proxy.error().message;
    if (!c.proxyHost) {
      EXPECT_FALSE(proxy->has_value());
      continue;
    }
    ASSERT_TRUE(proxy->has_value());
    EXPECT_EQ((*proxy)->host, *c.proxyHost);
    EXPECT_EQ((*proxy)->port, c.proxyPort);
  }
}

TEST(ProxyRules, ParseProxyURL) {
  auto withAuth = parseProxyURL("http://us%40er:p%3Ass@proxy.example:3128");
  ASSERT_TRUE(withAuth.ok()) << withAuth.error().message;
  EXPECT_EQ(*withAuth, (ProxyURL{ProxyKind::httpConnect, "proxy.example", 3128, "us@er", "p:ss"}));

  auto socks = parseProxyURL("SOCKS5H://[::1]:1081");
  ASSERT_TRUE(socks.ok()) << socks.error().message;
  EXPECT_EQ(*socks, (ProxyURL{ProxyKind::socks5, "::1", 1081, std::nullopt, ""}));

  auto userOnly = parseProxyURL("socks5://alice@s:1");
  ASSERT_TRUE(userOnly.ok());
  EXPECT_EQ(userOnly->user, "alice");

  struct Failure {
    const char* url;
    const char* error;
  };
  const Failure failures[] = {
      {"ftp://proxy:21", "unsupported proxy scheme \"ftp\""},
      {"https://proxy:443", "unsupported proxy scheme \"https\""},
      {"http://proxy:99999", "invalid proxy URL: bad port"},
      {"http://:8080", "invalid proxy URL: no host"},
  };
  for (const auto& f : failures) {
    auto parsed = parseProxyURL(f.url);
    ASSERT_FALSE(parsed.ok()) << f.url;
    EXPECT_EQ(parsed.error().message, f.error);
  }
  // An unusable proxy setting fails the dial rather than going direct.
  auto selected =
      selectProxy(true, "tunnel.example.com", 443, fakeEnv({{"HTTPS_PROXY", "ftp://proxy:21"}}));
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.error().message, "unsupported proxy scheme \"ftp\"");
}

TEST(ProxyRules, ConnectRequest) {
  ProxyURL plain{ProxyKind::httpConnect, "p", 1, std::nullopt, ""};
  EXPECT_EQ(buildConnectRequest(plain, "tunnel.example.com", 443),
            "CONNECT tunnel.example.com:443 HTTP/1.1\r\nHost: tunnel.example.com:443\r\n\r\n");
  ProxyURL withAuth{ProxyKind::httpConnect, "p", 1, "Aladdin", "open sesame"};
  EXPECT_EQ(buildConnectRequest(withAuth, "2001:db8::1", 8443),
            "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  // Base64 padding of one and two bytes.
  ProxyURL shortAuth{ProxyKind::httpConnect, "p", 1, "a", "bc"};
  EXPECT_NE(buildConnectRequest(shortAuth, "h", 1).find("Basic YTpiYw==\r\n"), std::string::npos);
  ProxyURL shorterAuth{ProxyKind::httpConnect, "p", 1, "a", "b"};
  EXPECT_NE(buildConnectRequest(shorterAuth, "h", 1).find("Basic YTpi\r\n"), std::string::npos);
}

TEST(ProxyRules, ConnectResponse) {
  struct Case {
    const char* head;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", nullptr},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", nullptr},
      {"HTTP/1.1 204\r\n\r\n", nullptr},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "proxy refused CONNECT: HTTP/1.1 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "proxy refused CONNECT: HTTP/1.1 403 Forbidden"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "proxy: malformed CONNECT response: SSH-2.0-OpenSSH"},
      {"HTTP/1.1 20\r\n\r\n", "proxy: malformed CONNECT response: HTTP/1.1 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto checked = checkConnectResponse(c.head);
    if (!c.error) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(ProxyRules, Socks5Messages) {
  EXPECT_EQ(socks5Greeting(false), (Bytes{5, 1, 0}));
  EXPECT_EQ(socks5Greeting(true), (Bytes{5, 2, 0, 2}));

  struct Choice {
    Bytes reply;
    bool offeredPassword;
    int method;  // -1: error
  };
  const Choice choices[] = {
      {{5, 0}, false, 0},    {{5, 0}, true, 0},   {{5, 2}, true, 2},  {{5, 2}, false, -1},
      {{5, 0xFF}, true, -1}, {{4, 0}, false, -1}, {{5, 1}, true, -1},
  };
  for (const auto& c : choices) {
    auto method = parseSocks5Choice(c.reply, c.offeredPassword);
    EXPECT_EQ(method.ok() ? *method : -1, c.method)
        << int(c.reply[0]) << "," << int(c.reply[1]) << " offered=" << c.offeredPassword;
  }

  auto login = socks5PasswordRequest("bob", "pw");
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(*login, (Bytes{1, 3, 'b', 'o', 'b', 2, 'p', 'w'}));
  EXPECT_FALSE(socks5PasswordRequest("", "pw").ok());
  EXPECT_FALSE(socks5PasswordRequest("bob", std::string(256, 'x')).ok());
  EXPECT_TRUE(parseSocks5PasswordReply(Bytes{1, 0}).ok());
  auto rejected = parseSocks5PasswordReply(Bytes{1, 1});
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message, "socks5: user name or password rejected");

  auto byName = socks5ConnectRequest("vm", 8080);
  ASSERT_TRUE(byName.ok());
  EXPECT_EQ(*byName, (Bytes{5, 1, 0, 3, 2, 'v', 'm', 0x1F, 0x90}));
  auto byV4 = socks5ConnectRequest("10.1.2.3", 443);
  ASSERT_TRUE(byV4.ok());
  EXPECT_EQ(*byV4, (Bytes{5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}));
  auto byV6 = socks5ConnectRequest("::1", 1);
  ASSERT_TRUE(byV6.ok());
  EXPECT_EQ(byV6->size(), 4u + 16u + 2u);
  EXPECT_EQ((*byV6)[3], 4);
  EXPECT_EQ((*byV6)[19], 1);
  EXPECT_FALSE(socks5ConnectRequest(std::string(256, 'a'), 1).ok());

  struct Reply {
    Bytes head;
    long remainder;  // -1: error
    const char* error;
  };
  const Reply replies[] = {
      {{5, 0, 0, 1, 127}, 5, nullptr},
      {{5, 0, 0, 4, 0}, 17, nullptr},
      {{5, 0, 0, 3, 9}, 11, nullptr},
      {{5, 5, 0, 1, 0}, -1, "socks5: connection refused"},
      {{5, 2, 0, 1, 0}, -1, "socks5: connection not allowed by ruleset"},
      {{5, 0x42, 0, 1, 0}, -1, "socks5: connect failed with code 66"},
      {{5, 0, 0, 9, 0}, -1, "socks5: unknown address type 9"},
      {{4, 0, 0, 1, 0}, -1, "socks5: malformed connect reply"},
  };
  for (const auto& r : replies) {
    auto remainder = socks5ConnectReplyRemainder(r.head);
    if (r.remainder >= 0) {
      ASSERT_TRUE(remainder.ok()) << remainder.error().message;
      EXPECT_EQ(static_cast<long>(*remainder), r.remainder);
    } else {
      ASSERT_FALSE(remainder.ok());
      EXPECT_EQ(remainder.error().message, r.error);
    }
  }
}

}  // namespace
}  // namespace brivvo::net
