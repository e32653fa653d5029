// Request forwarding end to end: the fake tunnel service sends request
// frames, a real local HTTP server answers, the client's frames are checked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "support/local_http_server.h"
#include "tunnel/forward_fixture.h"

namespace brivvo::tunnel::forwardtest {
namespace {

using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using testing::RecordedRequest;

// All values of a header as the local server received them, in order.
std::vector<std::string> valuesOf(const RecordedRequest& request, std::string_view name) {
  // The comparison is case-sensitive, so a header that arrived under a spelling other than the
  // canonical one yields an empty list and fails the caller's check.
  std::vector<std::string> values;
  for (const auto& [key, value] : request.headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::string portText(const LocalHttpServer& server) { return std::to_string(server.port()); }

// Builds the frame by hand instead of through sendRequest, to pin down the byte layout of both
// payloads as well as the defaults for empty fields.
TEST(Forward, SmallestPayloadIsAPlainGet) {
  LocalHttpServer local([](const RecordedRequest&) {
    return reply(200, "hello", {{"X-Reply", "<&>"}});
  });
  ServedTunnel tunnel(local.port());
  // Sixteen bytes is the least a request can take: 8 for the id, 2 for the method length, 2 for
  // the path length and 4 for the header block length. The zeros added by resize make all three
  // lengths 0.
  Bytes payload{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  payload.resize(16, 0);  // method, path and header block all empty
  ASSERT_TRUE(tunnel.service.sendFrame(protocol::kFrameRequest, payload));

  auto frame = tunnel.service.nextFrame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->type, protocol::kFrameResponse);
  ASSERT_GE(frame->payload.size(), 8u);
  // The answer begins with the same eight id bytes; this is how the service pairs it with its
  // request.
  EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 8, frame->payload.begin()));
  auto response = protocol::decodeResponsePayload(frame->payload);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode, 200);
  EXPECT_EQ(protocol::asText(response->body), "hello");
  EXPECT_EQ(response->headers.at("X-Reply"), protocol::HeaderValues{"<&>"});
  // The block is written by the one JSON writer: sorted, HTML-escaped.
  const std::string wire(
      protocol::asText(frame->payload).substr(12, protocol::getU16(&frame->payload[10])));
  // The response payload holds 8 bytes of id, 2 of status and 2 of block length, so the length is
  // read at offset 10 and the block starts at 12. Comparing the raw text catches a change of order
  // or escaping that decoding would hide.
  EXPECT_EQ(wire, R"({"Content-Length":["5"],"X-Reply":["\u003c\u0026\u003e"]})");

  auto requests = local.requests();
  ASSERT_EQ(requests.size(), 1u);
  // An empty method is sent as GET and an empty path as "/", because an HTTP request line needs
  // both.
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].header("Host"), "localhost:" + portText(local));
  EXPECT_EQ(requests[0].body, "");
}

TEST(Forward, RequestWithBodyAndStatusPassThrough) {
  LocalHttpServer local([](const RecordedRequest& request) {
    if (request.target == "/missing") {
      return reply(404, "no such page");
    }
    return reply(201, "got " + request.body);
  });
  ServedTunnel tunnel(local.port());
  // The explicit length keeps the NUL byte in the body; built from the literal alone, the string
  // would end after "a". The body must therefore travel by length at every step, from the frame to
  // the local server and back.
  ASSERT_TRUE(tunnel.sendRequest(7, "POST", "/items?x=1", {{"Content-Type", {"text/plain"}}},
                                 std::string("a\0b", 3)));
  ASSERT_TRUE(tunnel.sendRequest(8, "GET", "/missing"));

  auto created = tunnel.nextAnswer();
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->isResponse()) << *created;
  // Answers leave in the order of the requests, whichever the local server finishes first, so the
  // test may expect id 7 before id 8.
  EXPECT_EQ(created->reqID, 7u);
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, std::string("got a\0b", 7));
  // A status of 400 or above is an ordinary response.
  auto missing = tunnel.nextAnswer();
  ASSERT_TRUE(missing);
  ASSERT_TRUE(missing->isResponse()) << *missing;
  EXPECT_EQ(missing->reqID, 8u);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such page");

  // The two requests run at once, so the local server may see either first.
  auto requests = local.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Looks the request up by method instead of by position, since the order of arrival is not
  // fixed.
  auto post = std::find_if(requests.begin(), requests.end(),
                           [](const RecordedRequest& seen) { return seen.method == "POST"; });
  ASSERT_NE(post, requests.end());
  EXPECT_EQ(post->target, "/items?x=1");
  EXPECT_EQ(post->body, std::string("a\0b", 3));
  EXPECT_EQ(post->header("Content-Length"), "3");
}

// Each payload breaks at a later stage than a well-formed one would: parsing the frame, creating
// the request, or sending it. The start of the error text names the stage, and the tunnel has to
// survive every row, as one tunnel serves the whole table.
TEST(Forward, FailuresBecomeErrorFramesWithTheirStage) {
  LocalHttpServer local([](const RecordedRequest&) { return LocalHttpResponse{}; });
  auto bytes = [](std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
  };
  struct Case {
    const char* name;
    Bytes payload;
    std::string error;  // whole text, or a prefix when `prefixOnly`
    bool prefixOnly = false;
  };
  // The id in big-endian order, which is 9. It is put before the hand-made rows so that their
  // faults lie in the lengths that follow it.
  const Bytes id{0, 0, 0, 0, 0, 0, 0, 9};
  auto withId = [&](Bytes rest) {
    Bytes out = id;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  // In the parse rows a length promises more than is there. "Method past the end" announces 9
  // bytes and holds 2; "path past the end" reads GET, then announces 5 and holds 1; "block past
  // the end" announces 9 and holds 1. The error names the field that could not be reached. The
  // encoded rows are well framed, so they get past parsing and fail on their content.
  const Case cases[] = {
      {"11 bytes", bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), "parse request: payload too short"},
      {"empty", {}, "parse request: payload too short"},
      {"method past the end", withId(bytes({0, 9, 'G', 'E'})),
       "parse request: payload too short for path"},
      {"path past the end", withId(bytes({0, 3, 'G', 'E', 'T', 0, 5, '/'})),
       "parse request: payload too short for headers"},
      {"block past the end", withId(bytes({0, 0, 0, 1, '/', 0, 0, 0, 9, '{'})),
       "parse request: payload too short for headers"},
      {"method not a token", *protocol::encodeRequestPayload(1, "GE T", "/", {}, {}),
       "create request: ", true},
      {"path without slash", *protocol::encodeRequestPayload(1, "GET", "x", {}, {}),
       "create request: parse \"http://localhost:" + portText(local) +
           "x\": path does not begin with \"/\""},
      {"header value with a line break",
       *protocol::encodeRequestPayload(1, "GET", "/", {{"X-Evil", {"a\r\nInjected: 1"}}}, {}),
       "proxy request: Get \"http://localhost:" + portText(local) + "/\": ", true},
      {"invalid Host", *protocol::encodeRequestPayload(1, "GET", "/", {{"Host", {"a b"}}}, {}),
       "proxy request: ", true},
  };
  ServedTunnel tunnel(local.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends one frame and takes its answer before the next, so that an error text is matched to
    // the row that caused it. An error frame decoded by nextAnswer carries no id to match by.
    ASSERT_TRUE(tunnel.service.sendFrame(protocol::kFrameRequest, c.payload));
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->isError()) << *answer;
    if (c.prefixOnly) {
      EXPECT_TRUE(answer->error.starts_with(c.error)) << answer->error;
    } else {
      EXPECT_EQ(answer->error, c.error);
    }
  }
  // None of these reached the local server; it was not even connected to.
  EXPECT_TRUE(local.requests().empty());
  // Stronger than an empty request list: even the header and Host rows, which fail in the proxy
  // stage, are refused before a connection is opened.
  EXPECT_EQ(local.acceptedConnections(), 0u);
}

// Covers failures that need the network: a refused connection, a body that stops arriving and a
// body that ends early. The first fails before any response head, hence "proxy request"; the other
// two fail after it, hence "read body".
TEST(Forward, LocalServerFailures) {
  boost::asio::io_context scratch;
  // Binding to port 0 lets the system pick a free port. Closing the acceptor afterwards leaves a
  // number on which nothing listens, with no fixed port written into the test.
  boost::asio::ip::tcp::acceptor probe(scratch, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closedPort = probe.local_endpoint().port();
  probe.close();

  LocalHttpServer local([](const RecordedRequest& request) {
    LocalHttpResponse response = reply(200, "half of this body");
    // Exactly one of the two faults is set for a request: /stall sends the headers and then goes
    // quiet, and other targets lose the connection partway through the body.
    response.stallAfterHeaders = request.target == "/stall";
    response.closeMidBody = !response.stallAfterHeaders;
    return response;
  });
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {"nobody listening", closedPort, "/",
       "proxy request: Get \"http://localhost:" + std::to_string(closedPort) + "/\": "},
      {"stalled body", local.port(), "/stall", "read body: "},
      {"cut mid body", local.port(), "/cut", "read body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tunnel per row, because the port is fixed when it is made. The short limit lets the
    // stalled row end in under a second.
    ServedTunnel tunnel(c.port, [](TunnelSettings& settings) { settings.forwardTimeout = 400ms; });
    auto sent = std::chrono::steady_clock::now();
    // The empty method stands for GET, and the error text of the first row shows it as "Get".
    ASSERT_TRUE(tunnel.sendRequest(1, "", c.path));
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->isError()) << *answer;
    EXPECT_TRUE(answer->error.starts_with(c.prefix)) << answer->error;
    if (c.path == "/stall") {
      // The shortened limit, not the default 30 s, ended it.
      EXPECT_GE(std::chrono::steady_clock::now() - sent, 350ms);
      EXPECT_NE(answer->error.find("timeout"), std::string::npos) << answer->error;
    }
  }
}

// Runs the header rules through a real connection, so that headers added or renamed by the HTTP
// client itself would show up too.
TEST(Forward, HeaderRulesReachTheLocalServer) {
  LocalHttpServer local([](const RecordedRequest&) { return LocalHttpResponse{}; });
  const HeaderMap block{
      {"Origin", {"https://public.example"}},
      {"REFERER", {"https://public.example/a"}},
      {"Sec-Fetch-Site", {"same-origin"}},
      {"Sec-Fetch", {"kept"}},
      {"Referrer", {"kept"}},
      {"host", {"never.example"}},
      {"x-pair", {"1", "2"}},
      {"X-PAIR", {"3"}},
  };
  for (bool devMode : {false, true}) {
    SCOPED_TRACE(devMode ? "dev mode" : "plain");
    ServedTunnel tunnel(local.port(),
                        [devMode](TunnelSettings& settings) { settings.devMode = devMode; });
    // Both rounds use the same local server, whose list of requests keeps growing. Counting from
    // here proves that this round added exactly one, which makes back() the right one to inspect.
    const auto before = local.requests().size();
    ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/", block));
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer && answer->isResponse());
    auto requests = local.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& got = requests.back();
    // The number of copies expected of each header that dev mode removes: one in plain mode, none
    // in dev mode.
    const std::size_t dropped = devMode ? 0 : 1;
    EXPECT_EQ(got.count("Origin"), dropped);
    EXPECT_EQ(got.count("Referer"), dropped);
    EXPECT_EQ(got.count("Sec-Fetch-Site"), dropped);
    EXPECT_EQ(valuesOf(got, "Sec-Fetch"), std::vector<std::string>{"kept"});
    EXPECT_EQ(valuesOf(got, "Referrer"), std::vector<std::string>{"kept"});
    // Host follows the Host rule only; the lower-case member is not it.
    EXPECT_EQ(valuesOf(got, "Host"), std::vector<std::string>{"localhost:" + portText(local)});
    // One header under the canonical name, each member's values in order.
    auto pair = valuesOf(got, "X-Pair");
    // Only the order inside one member is checked: "1" comes before "2", while "3" from the other
    // spelling may stand anywhere among them.
    ASSERT_EQ(pair.size(), 3u);
    EXPECT_NE(std::find(pair.begin(), pair.end(), "3"), pair.end());
    EXPECT_LT(std::find(pair.begin(), pair.end(), "1"), std::find(pair.begin(), pair.end(), "2"));
  }
}

TEST(Forward, HostRuleReachesTheLocalServer) {
  LocalHttpServer local([](const RecordedRequest&) { return LocalHttpResponse{}; });
  struct Case {
    const char* name;
    HeaderMap block;
    bool rewrite;
    std::string host;
  };
  // The host the client uses when the block gives it none, or when rewriting is on.
  const std::string own = "localhost:" + portText(local);
  const Case cases[] = {
      {"public Host kept", {{"Host", {"app.public.example"}}}, false, "app.public.example"},
      {"rewritten", {{"Host", {"app.public.example"}}}, true, own},
      {"lower-case member ignored", {{"host", {"app.public.example"}}}, false, own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedTunnel tunnel(local.port(),
                        [&c](TunnelSettings& settings) { settings.hostHeaderRewrite = c.rewrite; });
    ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/", c.block));
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer && answer->isResponse());
    // Comparing the whole list also shows that exactly one Host header was sent, not the public
    // one next to the client's own.
    EXPECT_EQ(valuesOf(local.requests().back(), "Host"), std::vector<std::string>{c.host});
  }
}

// The client follows these redirects itself, so the service sees only the last response or, past
// the limit, an error.
TEST(Forward, RedirectsAreFollowedUpToTen) {
  LocalHttpServer local([](const RecordedRequest& request) {
    if (request.target == "/old") {
      return reply(302, "moved", {{"Location", "/new"}});
    }
    if (request.target == "/new") {
      return reply(203, "new page", {{"X-Page", "new"}});
    }
    // /loop/<n> redirects to /loop/<n+1> forever.
    int n = std::stoi(request.target.substr(6));
    return reply(307, "", {{"Location", "/loop/" + std::to_string(n + 1)}});
  });
  ServedTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/old"));
  auto followed = tunnel.nextAnswer();
  ASSERT_TRUE(followed && followed->isResponse()) << (followed ? followed->error : "nothing");
  // The unusual status 203 can only come from /new, so it shows that the answer is the final page
  // and not the 302.
  EXPECT_EQ(followed->status, 203);
  EXPECT_EQ(followed->body, "new page");
  EXPECT_EQ(followed->headers.at("X-Page"), protocol::HeaderValues{"new"});

  const auto before = local.requests().size();
  ASSERT_TRUE(tunnel.sendRequest(2, "POST", "/loop/1", {}, "data"));
  auto looped = tunnel.nextAnswer();
  ASSERT_TRUE(looped && looped->isError());
  EXPECT_TRUE(looped->error.starts_with("proxy request: Post \"")) << looped->error;
  EXPECT_TRUE(looped->error.ends_with("\": stopped after 10 redirects")) << looped->error;
  auto requests = local.requests();
  // Ten requests go out, /loop/1 to /loop/10. The redirect in the tenth answer is the one that is
  // refused, so /loop/11 is never asked for.
  ASSERT_EQ(requests.size() - before, 10u);
  // 307 repeats the method and the body on every hop.
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().body, "data");
}

// The counterpart to the test above: a redirect has to be handed back when following it would lose
// a cookie or leave the local server. A followed redirect would hide its Set-Cookie header from
// the browser, and the next page would be asked for without the session.
TEST(Forward, RedirectsThatLeaveOrSetACookieReachTheBrowser) {
  LocalHttpServer local([](const RecordedRequest& request) {
    if (request.target == "/login") {
      return reply(302, "", {{"Set-Cookie", "session=abc; Path=/"}, {"Location", "/app"}});
    }
    if (request.target == "/signed-in") {
      // A framework that names its own origin in the Location.
      return reply(
          303, "",
          {{"Set-Cookie", "session=abc"}, {"Location", request.header("X-Back").value_or("")}});
    }
    // The prefix "/next?to=" is nine characters long, so substr(9) is the target the caller chose,
    // sent back unchecked as a Location.
    if (request.target.starts_with("/next?to=")) {
      return reply(302, "", {{"Location", request.target.substr(9)}});
    }
    return reply(200, "page " + request.target);
  });
  ServedTunnel tunnel(local.port());
  const std::string origin = "http://localhost:" + std::to_string(local.port());
  const struct {
    const char* name;
    std::string method, path;
    HeaderMap headers;
    int status;
    std::string location;
  } cases[] = {
      {"a login's cookie goes with its redirect", "POST", "/login", {}, 302, "/app"},
      {"the local origin becomes the public URL",
       "POST",
       "/signed-in",
       {{"X-Back", {origin + "/app?tab=1"}}},
       303,
       "https://demo.brivvo.test/app?tab=1"},
      {"an open redirect never reaches another host",
       "GET",
       "/next?to=http://127.0.0.2:" + std::to_string(local.port()) + "/admin",
       {},
       302,
       "http://127.0.0.2:" + std::to_string(local.port()) + "/admin"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    const auto before = local.requests().size();
    ASSERT_TRUE(tunnel.sendRequest(id++, c.method, c.path, c.headers));
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer && answer->isResponse()) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->headers.at("Location"), protocol::HeaderValues{c.location}) << c.name;
    // One request per row shows that the redirect was passed on and not followed; the status alone
    // would not reveal an extra request to the target.
    EXPECT_EQ(local.requests().size(), before + 1) << c.name;
  }
  // Same-origin redirects that set no cookie are still followed.
  ASSERT_TRUE(tunnel.sendRequest(id++, "GET", "/next?to=/done"));
  auto followed = tunnel.nextAnswer();
  ASSERT_TRUE(followed && followed->isResponse());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "page /done");
}

// When the request names no encoding, the client may ask for gzip on its own account and must then
// undo it. When the caller asked for gzip, the compressed bytes belong to the caller and pass
// through.
TEST(Forward, GzipOnlyWhenTheRequestNamesNoEncoding) {
  const std::string text(2000, 'z');
  LocalHttpServer local([&text](const RecordedRequest& request) {
    bool wantsGzip =
        request.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
    LocalHttpResponse response = reply(200, text);
    // The server compresses just when it is asked to, so the form of the answer shows what the
    // client sent.
    response.gzip = wantsGzip;
    return response;
  });
  struct Case {
    const char* name;
    HeaderMap block;
    std::string method;
    std::optional<std::string> acceptEncodingSent;
    bool decoded;  // the answer carries the plain text without Content-Encoding
  };
  // An empty optional means that no Accept-Encoding header may arrive at all. In the Range row
  // "decoded" holds simply because nothing was compressed: a byte range of a compressed body would
  // not be the range the caller meant.
  const Case cases[] = {
      {"none named: asked and decoded", {}, "GET", "gzip", true},
      {"own Accept-Encoding: untouched", {{"Accept-Encoding", {"gzip"}}}, "GET", "gzip", false},
      {"Range: not asked", {{"Range", {"bytes=0-"}}}, "GET", std::nullopt, true},
      {"HEAD: not asked", {}, "HEAD", std::nullopt, true},
  };
  ServedTunnel tunnel(local.port());
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tunnel.sendRequest(++id, c.method, "/", c.block));
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer && answer->isResponse());
    EXPECT_EQ(local.requests().back().header("Accept-Encoding"), c.acceptEncodingSent);
    // A HEAD answer has no body, so the comparisons with the text below do not apply to it.
    if (c.method == "HEAD") {
      EXPECT_EQ(answer->body, "");
      continue;
    }
    // Content-Encoding has to go once the body is decoded, or the browser would try to decompress
    // plain text.
    if (c.decoded) {
      EXPECT_EQ(answer->body, text);
      EXPECT_EQ(answer->headers.count("Content-Encoding"), 0u);
      // The length described the compressed body that was decoded.
      if (c.acceptEncodingSent) {
        EXPECT_EQ(answer->headers.count("Content-Length"), 0u);
      }
    } else {
      // Compressing the same text again gives the same bytes, so this compares the passed-through
      // body exactly.
      EXPECT_EQ(answer->body, testing::gzipCompress(text));
      EXPECT_EQ(answer->headers.at("Content-Encoding"), protocol::HeaderValues{"gzip"});
    }
  }
}

TEST(Forward, OversizeResponseHeadersTakeTheirTurnAsAnError) {
  LocalHttpServer local([](const RecordedRequest& request) {
    LocalHttpResponse response = reply(200, request.target);
    if (request.target == "/huge") {
      // Ten values of 7000 bytes make 70000, more than the 65535 that the two-byte block length of
      // a response can express. Such a head cannot be framed at all, so an error frame takes its
      // place.
      for (int i = 0; i < 10; ++i) {
        response.headers.emplace_back("X-Big-" + std::to_string(i), std::string(7000, 'h'));
      }
    }
    return response;
  });
  ServedTunnel tunnel(local.port());
  ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/before"));
  ASSERT_TRUE(tunnel.sendRequest(2, "GET", "/huge"));
  ASSERT_TRUE(tunnel.sendRequest(3, "GET", "/after"));
  // The three were sent without waiting in between. An error frame decodes without an id, so its
  // place between the other two answers is what ties it to request 2.
  auto before = tunnel.nextAnswer();
  auto huge = tunnel.nextAnswer();
  auto after = tunnel.nextAnswer();
  ASSERT_TRUE(before && huge && after);
  EXPECT_TRUE(before->isResponse() && before->body == "/before") << *before;
  ASSERT_TRUE(huge->isError()) << *huge;
  EXPECT_TRUE(huge->error.starts_with("response header block too large: ")) << huge->error;
  EXPECT_TRUE(after->isResponse() && after->body == "/after") << *after;
}

TEST(Forward, ResponsesOverTheAnnouncedLimitTakeTheirTurnAsAnError) {
  // 64 MiB of one byte inflates from a small gzip body: the client must
  // stop at the limit, not build it whole.
  const std::string bomb = testing::gzipCompress(std::string(64u << 20, 'a'));
  LocalHttpServer local([&](const RecordedRequest& request) {
    if (request.target == "/big") return reply(200, std::string(100000, 'b'));
    if (request.target == "/bomb") return reply(200, bomb, {{"Content-Encoding", "gzip"}});
    return reply(200, request.target);
  });
  // The service announces its limit in the registration answer. 65536 lies below the 100000 plain
  // bytes of /big; /bomb passes it only while being decoded, since the request names no encoding
  // and the client therefore inflates the body.
  ServedTunnel tunnel(
      local.port(), {},
      R"({"extensions":{"response_limit":65536},"url":"https://demo.brivvo.test"})");
  ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/before"));
  ASSERT_TRUE(tunnel.sendRequest(2, "GET", "/big"));
  ASSERT_TRUE(tunnel.sendRequest(3, "GET", "/bomb"));
  ASSERT_TRUE(tunnel.sendRequest(4, "GET", "/after"));
  std::vector<Answer> answers;
  for (int i = 0; i < 4; ++i) {
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer) << "answer " << i;
    answers.push_back(*answer);
  }
  EXPECT_TRUE(answers[0].isResponse() && answers[0].body == "/before") << answers[0];
  // Both ways of passing the limit have to give the same message, and /after still gets its page
  // behind them.
  for (int i : {1, 2}) {
    ASSERT_TRUE(answers[i].isError()) << answers[i];
    EXPECT_THAT(answers[i].error, ::testing::HasSubstr("larger than the tunnel service accepts"));
  }
  EXPECT_TRUE(answers[3].isResponse() && answers[3].body == "/after") << answers[3];
}

// A head the service would refuse is not sent: its request gets an error
// frame in its turn, saying which part of the announced bound it passed.
TEST(Forward, ResponseHeadsPastTheAnnouncedBoundTakeTheirTurnAsAnError) {
  LocalHttpServer local([](const RecordedRequest& request) {
    testing::HeaderLines headers;
    // Each path passes one bound only. Sixty short lines exceed 50 lines but stay far below 4096
    // bytes, while one value of 5000 exceeds the bytes with few lines. The error text can thus be
    // tied to one bound.
    if (request.target == "/many") headers.assign(60, {"X-Line", "line"});
    if (request.target == "/wide") headers.emplace_back("X-Wide", std::string(5000, 'w'));
    return reply(200, request.target, std::move(headers));
  });
  ServedTunnel tunnel(
      local.port(), {},
      R"({"extensions":{"response_head":{"bytes":4096,"lines":50}},"url":"https://demo.brivvo.test"})");
  ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/many"));
  ASSERT_TRUE(tunnel.sendRequest(2, "GET", "/wide"));
  ASSERT_TRUE(tunnel.sendRequest(3, "GET", "/after"));
  std::vector<Answer> answers;
  for (int i = 0; i < 3; ++i) {
    auto answer = tunnel.nextAnswer();
    ASSERT_TRUE(answer) << "answer " << i;
    answers.push_back(*answer);
  }
  const std::string refused = "the response head is larger than the tunnel service accepts (";
  ASSERT_TRUE(answers[0].isError()) << answers[0];
  EXPECT_THAT(answers[0].error, ::testing::StartsWith(refused));
  // The count before this text is left open, because the head may also hold lines that the local
  // server adds by itself.
  EXPECT_THAT(answers[0].error, ::testing::HasSubstr(" header lines, at most 50)"));
  ASSERT_TRUE(answers[1].isError()) << answers[1];
  EXPECT_THAT(answers[1].error, ::testing::StartsWith(refused));
  EXPECT_THAT(answers[1].error, ::testing::HasSubstr(" bytes of headers, at most 4096)"));
  EXPECT_TRUE(answers[2].isResponse() && answers[2].body == "/after") << answers[2];
}

// A request limit binds the service, not the local server: a frame past it breaks the agreement,
// and the client ends the connection instead of answering with an error.
TEST(Forward, AServiceThatSendsMoreThanItAnnouncedLosesTheLink) {
  LocalHttpServer local([](const RecordedRequest& request) { return reply(200, request.target); });
  ServedTunnel tunnel(local.port(), {},
                      R"({"extensions":{"request_limit":4096},"url":"https://demo.brivvo.test"})");
  ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/small"));
  auto small = tunnel.nextAnswer();
  ASSERT_TRUE(small && small->isResponse()) << (small ? small->error : "none");
  // 10000 bytes of body against an announced 4096. Sending succeeds on the service's side; the
  // client is the one that refuses.
  ASSERT_TRUE(tunnel.sendRequest(2, "POST", "/large", {}, std::string(10000, 'x')));
  EXPECT_TRUE(tunnel.service.connectionEnd().has_value());
  // Only /small is counted, so the large request was dropped before any part of it was forwarded.
  EXPECT_EQ(local.requests().size(), 1u);
}

// Polls until the local server has recorded at least this many requests, and gives up with false
// after ten seconds so that a lost request fails the test instead of hanging it.
bool waitForRequests(const LocalHttpServer& local, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (local.requests().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Past its bound on outstanding requests the client answers 503 at once, in
// turn, and its reader goes on: a slow local server must not stall the
// tunnel's streams (nor the keep-alive) behind it.
TEST(Forward, PastItsBoundTheClientAnswersBusyAndKeepsReading) {
  LocalHttpServer local([](const RecordedRequest& request) {
    LocalHttpResponse response = reply(200, request.target);
    // The delay has to outlast the two seconds allowed for the stream below; otherwise the stream
    // could pass by merely waiting for the four to finish.
    if (request.target.starts_with("/hang")) response.delay = 2500ms;
    return response;
  });
  ServedTunnel tunnel(local.port(), [](TunnelSettings& settings) { settings.maxRequests = 4; });
  for (std::uint64_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(tunnel.sendRequest(id, "GET", "/hang" + std::to_string(id)));
  }
  // Makes sure that all four places are really taken and the local server is holding them before
  // the late requests are sent.
  ASSERT_TRUE(waitForRequests(local, 4));
  ASSERT_TRUE(tunnel.sendRequest(5, "GET", "/late"));
  ASSERT_TRUE(tunnel.sendRequest(6, "GET", "/late"));

  // A TCP stream through the same tunnel, to the same local server: its
  // bytes reach it and its answer comes back while the four still hang.
  const auto started = std::chrono::steady_clock::now();
  // A connect payload is just the four-byte stream id, here 7. It belongs to the stream and has
  // nothing to do with the request ids.
  Bytes open;
  protocol::putU32(open, 7);
  ASSERT_TRUE(tunnel.service.sendFrame(protocol::kFrameTCPConnect, open));
  const std::string asked = "GET /through-a-stream HTTP/1.1\r\nHost: x\r\n\r\n";
  // The encoder returns a whole frame, while sendFrame takes a type and a payload. The frame
  // header is therefore cut off below, or it would be sent twice.
  const Bytes data = protocol::encodeTCPDataFrame(7, protocol::asBytes(asked));
  ASSERT_TRUE(tunnel.service.sendFrame(
      protocol::kFrameTCPData, protocol::ByteView(data).subspan(protocol::kFrameHeaderSize)));
  std::string streamed;
  // TCP data may come in pieces, so they are joined until the echoed target shows up. Each payload
  // starts with the four-byte stream id, which substr(4) removes.
  while (streamed.find("/through-a-stream") == std::string::npos) {
    auto back = tunnel.service.nextFrame(2s);
    ASSERT_TRUE(back) << "the stream stalled behind the hanging requests";
    // The 503 answers to 5 and 6 may not appear yet: they wait their turn behind the four hanging
    // requests, so stream data is all that can arrive.
    ASSERT_EQ(back->type, protocol::kFrameTCPData);
    streamed += protocol::asText(back->payload).substr(4);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  // Frames of the stream may still be mixed in with the answers and are skipped. The ids must then
  // run from 1 to 6 without a gap, busy answers included.
  for (std::uint64_t id = 1; id <= 6; ++id) {
    auto answer = tunnel.nextAnswer(5s);
    while (answer && answer->type == protocol::kFrameTCPData) answer = tunnel.nextAnswer(5s);
    ASSERT_TRUE(answer && answer->isResponse()) << "answer " << id;
    EXPECT_EQ(answer->reqID, id);
    if (id <= 4) {
      EXPECT_EQ(answer->status, 200);
    } else {
      EXPECT_EQ(answer->status, 503);
      // A busy answer is an ordinary response that tells the browser to try again after one
      // second, not an error frame.
      EXPECT_EQ(answer->headers["Retry-After"], protocol::HeaderValues{"1"});
    }
  }
  // The busy ones never reached the local server.
  for (const auto& request : local.requests()) EXPECT_NE(request.target, "/late");
}

// Responses that finished early wait for a slow one ahead of them; what they
// hold together is bounded in bytes, not only by their number.
TEST(Forward, ResponsesWaitingBehindASlowOneAreBoundedByBytes) {
  // One body is 307200 bytes and the budget 1048576. Three bodies take 921600 and fit; a fourth
  // would bring the total to 1228800. Of the eight big requests, three are therefore kept and five
  // answered busy.
  constexpr std::size_t kBig = 300 * 1024;
  constexpr std::uint64_t kBudget = 1024 * 1024;
  LocalHttpServer local([](const RecordedRequest& request) {
    if (request.target == "/slow") {
      LocalHttpResponse response = reply(200, "slow");
      response.delay = 1500ms;
      return response;
    }
    return reply(200, std::string(kBig, 'b'));
  });
  ServedTunnel tunnel(local.port(),
                      [](TunnelSettings& settings) { settings.responseBudget = kBudget; });
  // Sent first so that it heads the queue: its delay of 1.5 seconds makes the finished big answers
  // pile up behind it and draw on the budget together.
  ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/slow"));
  for (std::uint64_t id = 2; id <= 9; ++id) ASSERT_TRUE(tunnel.sendRequest(id, "GET", "/big"));
  int whole = 0;
  int busy = 0;
  for (std::uint64_t id = 1; id <= 9; ++id) {
    auto answer = tunnel.nextAnswer(5s);
    ASSERT_TRUE(answer && answer->isResponse()) << "answer " << id;
    EXPECT_EQ(answer->reqID, id);
    if (id == 1) continue;
    // Which of the big requests get the room is not fixed, as they run at once, so the test counts
    // the outcomes instead of naming ids.
    if (answer->status == 200) {
      EXPECT_EQ(answer->body.size(), kBig);
      ++whole;
    } else {
      EXPECT_EQ(answer->status, 503);
      ++busy;
    }
  }
  // Three fit in the budget; the others are answered busy in their turn.
  EXPECT_EQ(whole, 3);
  EXPECT_EQ(busy, 5);
  // The peak is read through inspect, on the link itself. It shows that the bound held throughout,
  // which the counts at the end could not prove.
  const std::uint64_t peak =
      tunnel.inspect([](Link& link) { return link.responseBudget().peak(); });
  EXPECT_LE(peak, kBudget);
}

TEST(Forward, AServerThatWasNotUpAtStartIsProbedAgainAfterItsFirstPage) {
  LocalHttpServer local([](const RecordedRequest& request) {
    LocalHttpResponse response =
        reply(200, "<html>" + request.target + "</html>",
              {{"Content-Type", "text/html"}, {"X-Powered-By", "Next.js"}});
    // Only "/" carries the script marker, so the pages the test asks for differ from what the
    // probe can find there.
    if (request.target == "/") response.body = "<script>self.__NEXT_RSC</script>";
    return response;
  });
  // Atomic because the callback need not run on the test's thread. The starting values, 0 and -1,
  // stand for not called and nothing found.
  std::atomic<int> told{0};
  std::atomic<int> found{-1};
  ServedTunnel tunnel(local.port(), [&](TunnelSettings& settings) {
    settings.devReprobe = [&](DevServer server) {
      ++told;
      found = static_cast<int>(server);
    };
  });
  // Dev mode starts switched off, so finding it on later can only be the work of the probe.
  EXPECT_FALSE(tunnel.inspect([](Link& link) { return link.settings().devMode; }));
  ASSERT_TRUE(tunnel.sendRequest(1, "GET", "/first"));
  ASSERT_TRUE(tunnel.nextAnswer());
  // The probe follows the first page without holding it up, so the test polls for the callback,
  // for about two seconds at most.
  for (int i = 0; i < 200 && told == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(found, static_cast<int>(DevServer::nextDev));
  // The result is applied to the running link, so later requests follow the dev mode rules without
  // a new tunnel.
  EXPECT_TRUE(tunnel.inspect([](Link& link) { return link.settings().devMode; }));
  // Once only.
  ASSERT_TRUE(tunnel.sendRequest(2, "GET", "/second"));
  ASSERT_TRUE(tunnel.nextAnswer());
  // Nothing signals that a probe did not happen, so the test leaves time for a second one to show
  // before it counts.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(local.requests().size(), 3u);  // two pages and one probe
}

}  // namespace
}  // namespace brivvo::tunnel::forwardtest
