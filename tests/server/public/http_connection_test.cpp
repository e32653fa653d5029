// A public HTTP/1.1 connection as serveHttp serves it, in-process: a raw
// socket plays the visitor byte for byte, and for tunnel traffic the test
// plays the tunnel's client on a real link the service admitted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/public/in_process_service.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kHealth = "GET /healthz HTTP/1.1\r\nHost: localhost:7800\r\n\r\n";

class PublicHttp : public InProcessService {};

// After an answer the connection either serves the next request or ends in
// order right behind the answer.
void expectKeptOrEnded(Visitor& visitor, bool kept, const std::string& what) {
  if (kept) {
    visitor.send(std::string(kHealth));
    const Response next = visitor.readResponse();
    EXPECT_EQ(next.status(), 200) << what << ": the connection serves the next request";
    EXPECT_EQ(next.body, "ok\n") << what;
  } else {
    const Visitor::Ending ending = visitor.readToEnd();
    EXPECT_EQ(ending.bytes, "") << what << ": nothing follows the answer";
    EXPECT_EQ(ending.how, asio::error::eof) << what << ": " << ending.how.message();
  }
}

TEST_F(PublicHttp, RequestsReachTheirPagesAndKeepTheConnectionAsTheySay) {
  struct Case {
    std::string request;
    int status;
    bool kept;
    std::string field;  // "Name: value" the answer must carry, when given
  };
  const std::string manyLines = [] {
    std::string head = "GET / HTTP/1.1\r\nHost: localhost:7800\r\n";
    for (int i = 0; i < 200; ++i) head += "X-Line-" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  }();
  const Case cases[] = {
      {std::string(kHealth), 200, true, ""},
      {"GET /nope HTTP/1.1\r\nHost: localhost:7800\r\n\r\n", 404, true, ""},
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", 404, true, ""},
      {"GET / HTTP/1.1\r\nHost: ghost.localhost:7800\r\n\r\n", 404, true, ""},
      {"GET /ws/tunnel HTTP/1.1\r\nHost: localhost:7800\r\n\r\n", 426, true, "Upgrade: websocket"},
      {"GET /nope HTTP/1.1\r\nHost: localhost:7800\r\nConnection: close\r\n\r\n", 404, false, ""},
      {"GET /nope HTTP/1.0\r\nHost: localhost:7800\r\n\r\n", 404, false, ""},
      {"GET /nope HTTP/1.0\r\nHost: localhost:7800\r\nConnection: keep-alive\r\n\r\n", 404, true,
       ""},
      {"GET / HTTP/1.1\r\n\r\n", 400, false, ""},
      {"GET http://localhost:7800/ HTTP/1.1\r\nHost: localhost:7800\r\n\r\n", 400, false, ""},
      {"NOT-HTTP\r\n\r\n", 400, false, ""},
      {manyLines, 431, false, ""},
      {"POST /healthz HTTP/1.1\r\nHost: localhost:7800\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       false, ""},
      {"POST /x HTTP/1.1\r\nHost: ghost.localhost:7800\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "0\r\n\r\n",
       400, false, ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.request.substr(0, c.request.find("\r\n"));
    Visitor visitor = visit();
    visitor.send(c.request);
    const Response answer = visitor.readResponse();
    EXPECT_EQ(answer.status(), c.status) << what << "\n" << answer.head;
    EXPECT_EQ(answer.closes(), !c.kept) << what << "\n" << answer.head;
    EXPECT_EQ(answer.field("Content-Length"), std::to_string(answer.body.size())) << what;
    if (!c.field.empty()) {
      EXPECT_THAT(answer.head, HasSubstr("\r\n" + c.field + "\r\n")) << what;
    }
    expectKeptOrEnded(visitor, c.kept, what);
  }
}

// A HEAD request gets the page's head alone: were its body sent, the next
// request's answer would be read out of it.
TEST_F(PublicHttp, HeadGetsNoBodyAndTheConnectionGoesOn) {
  Visitor visitor = visit();
  visitor.send("HEAD /nope HTTP/1.1\r\nHost: localhost:7800\r\n\r\n");
  const Response head{visitor.readHead(), ""};
  EXPECT_THAT(head.head, StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_NE(head.field("Content-Length"), "0") << "the length GET would have";
  expectKeptOrEnded(visitor, true, "HEAD");
}

// Plain HTTP on a TLS listener: pages and tunnels are sent to https, health
// checks are answered where they are asked.
TEST_F(PublicHttp, PlainHttpOnATlsListenerIsSentToHttps) {
  server::ConnectionInfo info;
  info.redirectToHttps = true;
  Visitor visitor = visit(info);
  visitor.send("GET /a?b=1 HTTP/1.1\r\nHost: abc.localhost:7800\r\n\r\n");
  const Response redirect = visitor.readResponse();
  EXPECT_EQ(redirect.status(), 308);
  EXPECT_EQ(redirect.field("Location"), "https://abc.localhost:7800/a?b=1");
  EXPECT_FALSE(redirect.closes());
  expectKeptOrEnded(visitor, true, "after the redirect");
}

// A head past the byte limit gets 431 and the connection ends; one that
// does not come within the header limit, or a kept connection left idle as
// long, ends without an answer.
TEST_F(PublicHttp, HeadsPastTheirLimitsEndTheConnection) {
  server::ServerOptions options;
  options.headerTimeout = 200ms;
  start(options);

  Visitor large = visit();
  large.send("GET / HTTP/1.1\r\nHost: localhost:7800\r\nX-Big: " +
             std::string(server::kMaxHeaderBytes, 'a') + "\r\n\r\n");
  const Response refused = large.readResponse();
  EXPECT_EQ(refused.status(), 431);
  EXPECT_TRUE(refused.closes());
  const Visitor::Ending afterRefusal = large.readToEnd();
  EXPECT_EQ(afterRefusal.bytes, "");
  EXPECT_EQ(afterRefusal.how, asio::error::eof) << afterRefusal.how.message();

  Visitor slow = visit();
  slow.send("GET / HT");
  const auto started = std::chrono::steady_clock::now();
  const Visitor::Ending unanswered = slow.readToEnd(3s);
  EXPECT_EQ(unanswered.bytes, "");
  EXPECT_TRUE(unanswered.how) << "the connection ends";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  Visitor idle = visit();
  idle.send(std::string(kHealth));
  EXPECT_EQ(idle.readResponse().status(), 200);
  const Visitor::Ending idleEnd = idle.readToEnd(3s);
  EXPECT_EQ(idleEnd.bytes, "");
  EXPECT_TRUE(idleEnd.how) << "an idle kept connection ends";
}

// A request answered without its body being read ends its connection, and
// the answer must survive that: closing a socket that still holds unread
// bytes makes the kernel reset the connection, which can destroy the
// answer before the visitor read it. So the visitor here reads nothing
// until the service is done with the request and more of the body was sent.
TEST_F(PublicHttp, AnAnswerLeavingTheBodyUnreadSurvivesTheEndOfTheConnection) {
  server::ServerOptions options;
  options.maxBody = 1000;
  start(options);
  TestClient client = connectClient();
  const std::string body(100'000, 'b');
  struct Case {
    std::string what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no such tunnel",
       "POST /x HTTP/1.1\r\nHost: ghost.localhost:7800\r\nContent-Length: 300000\r\n\r\n" + body,
       404},
      {"a forwarded body past --max-body",
       "POST /x HTTP/1.1\r\nHost: " + client.host() + "\r\nContent-Length: 300000\r\n\r\n" + body,
       413},
      {"a chunked body for a page of the service's own, past what a page reads",
       "POST /account HTTP/1.1\r\nHost: localhost:7800\r\nTransfer-Encoding: chunked\r\n\r\n"
       "30d40\r\n" +
           body,
       413},
      {"an unsupported Transfer-Encoding",
       "POST /x HTTP/1.1\r\nHost: " + client.host() + "\r\nTransfer-Encoding: gzip\r\n\r\n" + body,
       400},
      {"a head that does not parse",
       "POST /x HTTP/1.1\r\nHost: localhost:7800\r\nContent-Length: many\r\n\r\n" + body, 400},
      {"a head past the byte limit",
       "GET / HTTP/1.1\r\nHost: localhost:7800\r\nX-Big: " +
           std::string(3 * server::kMaxHeaderBytes, 'h'),
       431},
  };
  for (const Case& c : cases) {
    Visitor visitor = visit();
    visitor.send(c.request);
    runFor(ioc(), 100ms);
    const boost::system::error_code more = visitor.trySend(body);
    EXPECT_FALSE(more) << c.what
                       << ": the service still takes what the visitor sends: " << more.message();
    visitor.finishSending();
    const Visitor::Ending ending = visitor.readToEnd();
    EXPECT_THAT(ending.bytes, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.what;
    const Response answer{ending.bytes.substr(0, ending.bytes.find("\r\n\r\n") + 4), ""};
    EXPECT_TRUE(answer.closes()) << c.what;
    EXPECT_EQ(ending.bytes.size(),
              answer.head.size() + std::stoul("0" + answer.field("Content-Length")))
        << c.what << ": the whole answer";
    EXPECT_EQ(ending.how, asio::error::eof) << c.what << ": " << ending.how.message();
    // The connection ends once the visitor's side has, not at the limit of
    // the wait.
    EXPECT_TRUE(runUntil(
        ioc(), [&] { return visitor.served(); }, 1s))
        << c.what;
  }
  EXPECT_TRUE(client.quiet()) << "nothing of it reached the client";
}

// A request as the client got it: whole, or a head and its body's pieces.
struct Forwarded {
  std::uint64_t requestId = 0;
  std::string method;
  std::string path;
  std::string body;
  bool streamed = false;
};

Forwarded receive(TestClient& client) {
  const Frame first = client.nextFrame();
  Forwarded got;
  if (first.type == protocol::kFrameRequest) {
    const Request request = decodeRequest(first);
    return Forwarded{request.requestId, request.method, request.path, request.body, false};
  }
  EXPECT_EQ(first.type, protocol::kFrameRequestHead);
  auto head = protocol::decodeRequestPayload(first.payload);
  if (!head) throw std::runtime_error("bad request head: " + head.error().message);
  got = Forwarded{head->requestId, std::string(head->method), std::string(head->path), "", true};
  for (;;) {
    const Frame next = client.nextFrame();
    if (next.type == protocol::kFrameBodyEnd) break;
    EXPECT_EQ(next.type, protocol::kFrameBodyData);
    auto piece = protocol::decodeBodyDataPayload(next.payload);
    if (!piece) throw std::runtime_error("bad body data");
    got.body.append(protocol::asText(piece->data));
  }
  return got;
}

// "100 Continue" tells a visitor that holds its body back to send it: once,
// and only when the body will be read. A request refused on its head gets
// its answer instead.
TEST_F(PublicHttp, ContinueIsWrittenOnceAndOnlyForABodyThatIsWanted) {
  server::ServerOptions options;
  options.maxBody = 200'000;
  start(options);
  TestClient client = connectClient(/*streaming=*/true);
  const std::string large(100'000, 'L');
  struct Case {
    std::string what;
    std::string head;
    std::string body;
    bool continues;  // the visitor gets "100 Continue", then sends its body
    int status;
  };
  const std::string host = "Host: " + client.host() + "\r\n";
  const Case cases[] = {
      {"a body held whole",
       "POST /whole HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "hello", true, 200},
      {"a body that streams",
       "POST /streamed HTTP/1.1\r\n" + host +
           "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n",
       large, true, 200},
      {"a body past --max-body",
       "POST /large HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 300000\r\n\r\n",
       "", false, 413},
      {"no such tunnel",
       "POST /x HTTP/1.1\r\nHost: ghost.localhost:7800\r\nExpect: 100-continue\r\n"
       "Content-Length: 5\r\n\r\n",
       "", false, 404},
      {"an HTTP/1.0 visitor, which knows no 100",
       "POST /old HTTP/1.0\r\n" + host + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
       "hello", false, 200},
  };
  for (const Case& c : cases) {
    Visitor visitor = visit();
    visitor.send(c.head);
    if (c.continues) {
      EXPECT_EQ(visitor.read(25), "HTTP/1.1 100 Continue\r\n\r\n") << c.what;
      EXPECT_TRUE(visitor.quiet()) << c.what << ": the body is awaited";
      visitor.send(c.body);
    }
    if (c.status == 200) {
      const Forwarded forwarded = receive(client);
      EXPECT_EQ(forwarded.body, c.body) << c.what;
      EXPECT_EQ(forwarded.streamed, c.body.size() > 65536) << c.what;
      client.respond(forwarded.requestId, 200, {}, "done");
    }
    const Response answer = visitor.readResponse();
    EXPECT_EQ(answer.status(), c.status) << c.what << ": no other 100 before the answer\n"
                                         << answer.head;
  }
  EXPECT_TRUE(client.quiet()) << "nothing else reached the client";
}

// An answer whose body streams in reaches the visitor framed as its head
// and the visitor allow: by its length, in chunks ended by the last chunk,
// or, for a visitor that knows no chunks, to the close; "Connection: close"
// whenever the connection ends after it.
TEST_F(PublicHttp, StreamedAnswersAreFramedForTheVisitor) {
  TestClient client = connectClient(/*streaming=*/true);
  struct Case {
    std::string what;
    std::string request;  // with the tunnel's Host line after it
    protocol::HeaderMap headers;
    std::string wire;
    bool kept;
  };
  const protocol::HeaderMap withLength{{"Content-Length", {"11"}}};
  const Case cases[] = {
      {"a length the local server named", "GET /a HTTP/1.1", withLength,
       "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", true},
      {"no length",
       "GET /b HTTP/1.1",
       {},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       true},
      {"no length, for a visitor that asked to close",
       "GET /c HTTP/1.1\r\nConnection: close",
       {},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       false},
      {"no length, for an HTTP/1.0 visitor",
       "GET /d HTTP/1.0\r\nConnection: keep-alive",
       {},
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world",
       false},
      {"HEAD", "HEAD /f HTTP/1.1", withLength, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    Visitor visitor = visit();
    visitor.send(c.request + "\r\nHost: " + client.host() + "\r\n\r\n");
    const Forwarded forwarded = receive(client);
    client.respondHead(forwarded.requestId, 200, c.headers);
    if (forwarded.method != "HEAD") {
      client.sendPiece(forwarded.requestId, "hello");
      client.sendPiece(forwarded.requestId, " world");
    }
    client.endBody(forwarded.requestId);
    EXPECT_EQ(visitor.read(c.wire.size()), c.wire) << c.what;
    expectKeptOrEnded(visitor, c.kept, c.what);
  }
}

}  // namespace
}  // namespace brivvo::servertest
