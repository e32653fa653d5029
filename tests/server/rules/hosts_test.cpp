// The parts of a Host that routing reads, and the pages for requests that
// reach no tunnel.

#include "server/rules/hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(HostRouting, BaseDomainTunnelsAndTheRest) {
  struct Case {
    std::string host;
    HostKind kind;
    std::string name;
  };
  const Case cases[] = {
      {"localhost:7800", HostKind::service, ""},
      {"LOCALHOST", HostKind::service, ""},  // no port, other case
      {"localhost.:7800", HostKind::service, ""},
      {"abc123.localhost:7800", HostKind::tunnel, "abc123"},
      {"AbC123.LocalHost", HostKind::tunnel, "abc123"},
      {"abc.localhost:80", HostKind::tunnel, "abc"},  // a proxy in front changed the port
      {"a.b.localhost:7800", HostKind::unknown, ""},  // one label only
      {".localhost", HostKind::unknown, ""},
      {"-x.localhost", HostKind::unknown, ""},
      {"xlocalhost:7800", HostKind::unknown, ""},
      {"example.com", HostKind::unknown, ""},
      {"127.0.0.1:7800", HostKind::unknown, ""},
      {"", HostKind::unknown, ""},
      {"[::1]:7800", HostKind::unknown, ""},
  };
  for (const auto& c : cases) {
    HostRoute route = routeHost(c.host, "localhost:7800");
    EXPECT_EQ(route.kind, c.kind) << c.host;
    EXPECT_EQ(route.tunnelName, c.name) << c.host;
  }
  EXPECT_EQ(routeHost("q.tunnels.example.com", "tunnels.example.com").kind, HostKind::tunnel);
  EXPECT_EQ(publicUrl("https", "abc", "tunnels.example.com"), "https://abc.tunnels.example.com");
}

TEST(HostRouting, PagesForRequestsThatReachNoTunnel) {
  Page unknown = unknownHostPage("example.com\x1b[2J");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr("example.com?[2J"));  // no terminal escapes echoed
  EXPECT_THAT(noSuchTunnelPage("abc", "localhost:7800").body, HasSubstr("abc.localhost:7800"));
}

}  // namespace
}  // namespace brivvo::server
