// Where each public request goes, decided from its head alone.

#include "server/rules/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Feeds request heads to classifyRequest and compares the whole Route that comes back: the kind,
// the tunnel name, the page and whether plain HTTP is sent to https. Each row of the table gives a
// target, header fields and an HTTP version, from which the loop builds a Beast request head. The
// service's own address is localhost:7800 throughout, so a row's Host decides whether the request
// is for the service, for a tunnel below it or for a stranger. No body or connection is involved.
TEST(Routes, ClassifyRequest) {
  namespace http = boost::beast::http;
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields upgrade{{"Connection", "Upgrade"},
                       {"Upgrade", "websocket"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"Sec-WebSocket-Version", "13"}};
  // Takes the base by value and returns the copy, so the shared upgrade fields stay as they are
  // for the next row. Host comes first, then the upgrade fields.
  auto with = [](Fields base, Fields more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // With the Host line this makes 201 header lines. Host and target are those of the landing page,
  // so the number of lines alone must change the route.
  Fields manyLines{{"Host", "localhost:7800"}};
  for (int i = 0; i < 200; ++i) manyLines.emplace_back("X-H" + std::to_string(i), "v");
  // The route expected: where it goes, and whether plain HTTP for it is
  // sent to https.
  auto to = [](RouteKind kind, std::string tunnel = {}, PageKind page = PageKind::none,
               bool httpsOnly = false) {
    Route route;
    route.kind = kind;
    route.tunnelName = std::move(tunnel);
    route.page = page;
    // Part of the comparison, so a row that leaves it out expects false. The tunnel rows and the
    // landing, dashboard and missing pages expect true; health, metrics and the link endpoint
    // expect false.
    route.httpsOnly = httpsOnly;
    return route;
  };
  struct Case {
    const char* name;
    std::string target;
    Fields fields;
    // Beast's form of the version, 11 for HTTP/1.1 and 10 for HTTP/1.0. It matters when Host is
    // missing: 11 gives noHost, since HTTP/1.1 requires the field, while 10 gives unknownHost.
    unsigned version;
    Route route;
  };
  const Case cases[] = {
      {"landing page",
       "/",
       {{"Host", "localhost:7800"}},
       11,
       to(RouteKind::page, "", PageKind::landing, true)},
      {"no such page",
       "/nope",
       {{"Host", "localhost:7800"}},
       11,
       to(RouteKind::page, "", PageKind::none, true)},
      {"dashboard on an address",
       "/dashboard?token=t",
       {{"Host", "127.0.0.1:7800"}},
       11,
       to(RouteKind::page, "", PageKind::dashboard, true)},
      {"dashboard on a stranger's name",
       "/dashboard",
       {{"Host", "example.com"}},
       11,
       to(RouteKind::unknownHost)},
      {"health on an address",
       "/healthz",
       {{"Host", "10.0.0.1"}},
       11,
       to(RouteKind::page, "", PageKind::health)},
      {"metrics on any host",
       "/metrics?x",
       {{"Host", "example.com"}},
       11,
       to(RouteKind::page, "", PageKind::metrics)},
      {"a tunnel's own /healthz",
       "/healthz",
       {{"Host", "abc.localhost:7800"}},
       11,
       to(RouteKind::tunnelHttp, "abc", PageKind::none, true)},
      {"unknown host", "/", {{"Host", "example.com"}}, 11, to(RouteKind::unknownHost)},
      {"link", "/ws/tunnel", with({{"Host", "localhost:7800"}}, upgrade), 11,
       to(RouteKind::linkUpgrade)},
      {"link on an address", "/ws/tunnel?x=1", with({{"Host", "127.0.0.1:7800"}}, upgrade), 11,
       to(RouteKind::linkUpgrade)},
      {"link endpoint without upgrade",
       "/ws/tunnel",
       {{"Host", "localhost:7800"}},
       11,
       to(RouteKind::linkEndpoint)},
      {"a tunnel's own /ws/tunnel", "/ws/tunnel", with({{"Host", "abc.localhost:7800"}}, upgrade),
       11, to(RouteKind::tunnelWebSocket, "abc", PageKind::none, true)},
      {"public request",
       "/x?y=1",
       {{"Host", "ABC.LocalHost:7800"}},
       11,
       to(RouteKind::tunnelHttp, "abc", PageKind::none, true)},
      {"public request, other port",
       "/",
       {{"Host", "abc.localhost:8080"}},
       11,
       to(RouteKind::tunnelHttp, "abc", PageKind::none, true)},
      {"loop",
       "/",
       {{"Host", "abc.localhost:7800"}, {"Via", "1.1 localhost:7800"}},
       11,
       to(RouteKind::tunnelLoop, "abc", PageKind::none, true)},
      {"asterisk target", "*", {{"Host", "abc.localhost:7800"}}, 11, to(RouteKind::targetNotAPath)},
      {"absolute target",
       "http://abc.localhost:7800/",
       {{"Host", "abc.localhost:7800"}},
       11,
       to(RouteKind::targetNotAPath)},
      {"HTTP/1.1 without Host", "/", {}, 11, to(RouteKind::noHost)},
      {"HTTP/1.0 without Host", "/", {}, 10, to(RouteKind::unknownHost)},
      {"too many lines", "/", manyLines, 11, to(RouteKind::tooManyHeaderLines)},
  };
  for (const auto& c : cases) {
    // Made anew for each row, since insert adds to the fields already there and would otherwise
    // carry one row's headers into the next.
    http::request_header<> request;
    request.method(http::verb::get);
    request.target(c.target);
    request.version(c.version);
    for (const auto& [name, value] : c.fields) request.insert(name, value);
    // The Host is matched without regard to case or port: ABC.LocalHost:7800 and
    // abc.localhost:8080 both lead to the tunnel abc. EXPECT lets the remaining rows run after a
    // mismatch, and the row's name tells which one failed.
    EXPECT_EQ(classifyRequest(request, "localhost:7800"), c.route) << c.name;
  }
}

}  // namespace
}  // namespace brivvo::server
