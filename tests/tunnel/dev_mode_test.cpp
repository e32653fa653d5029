/*
 * Points the development server probe at small local HTTP servers and checks its verdict on their
 * answers. DetectDevMode is expected to say yes when an X-Powered-By header naming Next.js comes
 * with a marker in the body, while ProbeDevServer also tells whether anything answered and which
 * kind of server it was. Where the number of requests matters, the tests read it from the server's
 * own record.
 */
#include "tunnel/dev_mode.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "support/local_http_server.h"
#include "tunnel/tunnel.h"

namespace brivvo::tunnel {
namespace {

using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using testing::RecordedRequest;
using namespace std::chrono_literals;

// A page served with a chosen X-Powered-By (none when empty) and status.
struct Page {
  std::string poweredBy;
  int status = 200;
  std::string body;
};

TEST(DevMode, DetectsTheDevelopmentServer) {
  struct Case {
    const char* name;
    Page page;
    bool want;
  };
  // The limit cases turn on the marker's 10 bytes: 65526 filler bytes put its end exactly at
  // 65536, while 65531 leave room for only "__NEX". The bytes ff fe are not valid UTF-8 and are
  // expected to vanish, which joins the two halves; c3 a9 is a valid character and keeps them
  // apart.
  const Case cases[] = {
      {"rsc marker on a 404", {"Next.js", 404, "<html>self.__NEXT_RSC</html>"}, true},
      {"rsc marker on a 500", {"Next.js", 500, "__NEXT_RSC"}, true},
      {"webpack chunk", {"next.js", 200, "<script src=\"/_next/static/chunks/webpack.js\">"}, true},
      {"development mode string", {"Express, NEXT.JS", 200, "{\"mode\":\"development\"}"}, true},
      {"escaped marker (Turbopack)",
       {"Next.js", 200,
        "<script>self.__next_f.push([1,\"{\\\"env\\\":\\\"development\\\"}\"])</script>"},
       true},
      {"header but no marker", {"Next.js", 200, "<html>production</html>"}, false},
      {"marker without header", {"", 200, "__NEXT_RSC"}, false},
      {"marker from another framework", {"Express", 200, "__NEXT_RSC"}, false},
      {"marker ending at the 64 KiB limit",
       {"Next.js", 200, std::string(0x10000 - 10, 'f') + "__NEXT_RSC"},
       true},
      {"marker cut by the limit",
       {"Next.js", 200, std::string(0x10000 - 5, 'f') + "__NEXT_RSC"},
       false},
      {"marker only after 64 KiB",
       {"Next.js", 200, std::string(0x10000, 'f') + "__NEXT_RSC"},
       false},
      {"marker split by invalid bytes", {"Next.js", 200, "__NEXT\xff\xfe_RSC"}, true},
      {"marker split by a valid character", {"Next.js", 200, "__NEXT\xc3\xa9_RSC"}, false},
  };
  for (const auto& c : cases) {
    LocalHttpServer server([&](const RecordedRequest&) {
      LocalHttpResponse response;
      response.status = c.page.status;
      // An empty value means the header is left out, not sent empty.
      if (!c.page.poweredBy.empty())
        response.headers.emplace_back("X-Powered-By", c.page.poweredBy);
      response.body = c.page.body;
      return response;
    });
    EXPECT_EQ(DetectDevMode(server.port(), 2s), c.want) << c.name;
    // One request shows that the verdict came from the first answer. The assertion also keeps
    // front() below from running on an empty list.
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    const RecordedRequest seen = server.requests().front();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/");
    EXPECT_EQ(seen.header("Host"), "localhost:" + std::to_string(server.port()));
  }
}

TEST(DevMode, RecognisesViteAndTellsWhetherAnythingAnswered) {
  LocalHttpServer vite([](const RecordedRequest&) {
    LocalHttpResponse response;
    response.headers.emplace_back("Content-Type", "text/html");
    response.body = "<script type=\"module\" src=\"/@vite/client\"></script>";
    return response;
  });
  DevProbe probe = ProbeDevServer(vite.port(), 2s);
  EXPECT_TRUE(probe.answered);
  EXPECT_EQ(probe.server, DevServer::vite);
  EXPECT_FALSE(DetectDevMode(vite.port(), 2s)) << "Vite gets its hint, not Next's dev mode";

  LocalHttpServer plain([](const RecordedRequest&) {
    LocalHttpResponse response;
    response.body = "<script src=\"/@vite/client\"></script>";  // not a page: not read
    return response;
  });
  // The same marker counts for nothing without the text/html type, yet the server has still
  // answered.
  probe = ProbeDevServer(plain.port(), 2s);
  EXPECT_TRUE(probe.answered);
  EXPECT_EQ(probe.server, DevServer::none);

  std::uint16_t closed = 0;
  {
    // Port 0 makes the system pick a free port. The acceptor closes at the end of the block, so
    // nothing should be listening when the probe connects.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = acceptor.local_endpoint().port();
  }
  probe = ProbeDevServer(closed, 2s);
  EXPECT_FALSE(probe.answered);
  EXPECT_EQ(probe.server, DevServer::none);
}

TEST(DevMode, FollowsRedirectsAndReadsThroughCompression) {
  LocalHttpServer server([](const RecordedRequest& request) {
    LocalHttpResponse response;
    // The redirect carries no X-Powered-By header, so a yes can only come from following it to
    // /app and decoding that body.
    if (request.target == "/") {
      response.status = 307;
      response.headers.emplace_back("Location", "/app");
      return response;
    }
    response.headers.emplace_back("X-Powered-By", "Next.js");
    response.body = "<script>\"development\"</script>";
    response.gzip = true;
    response.chunked = true;
    return response;
  });
  EXPECT_TRUE(DetectDevMode(server.port(), 2s));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(DevMode, NoAnswerMeansNoDevServer) {
  LocalHttpServer silent([](const RecordedRequest&) {
    LocalHttpResponse response;
    // The answer itself would count as a development server, so a no within 3 s shows that the 300
    // ms timeout ended the wait and not the 10 s delay.
    response.delay = 10s;
    response.headers.emplace_back("X-Powered-By", "Next.js");
    response.body = "__NEXT_RSC";
    return response;
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(DetectDevMode(silent.port(), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // A body that stalls after the marker still counts: what was read is used.
  LocalHttpServer stalling([](const RecordedRequest&) {
    LocalHttpResponse response;
    // Promises 100 body bytes but carries 10, so the body is still incomplete when the timeout
    // passes.
    response.raw =
        "HTTP/1.1 200 OK\r\nX-Powered-By: Next.js\r\nContent-Length: 100\r\n\r\n__NEXT_RSC";
    return response;
  });
  EXPECT_TRUE(DetectDevMode(stalling.port(), 300ms));

  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  EXPECT_FALSE(DetectDevMode(port));
  // A number that can't be a port must give a plain no, like a port where nothing listens.
  EXPECT_FALSE(DetectDevMode(-1));
}

}  // namespace
}  // namespace brivvo::tunnel
