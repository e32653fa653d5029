/*
 * Runs the HTTP client against servers on the loopback address and compares both what the server
 * recorded and what the caller got back. The fixture holds one io_context and one client; run()
 * starts a call as a coroutine and turns the loop on the test's own thread until it completes, and
 * get() and stream() are built on it. The client lasts for a whole test, so a kept connection
 * carries over from one call to the next, which the reuse tests count on. Server handlers pick
 * their answer by the request's target. A failed request comes back as a result with a stage and a
 * message, not as an exception.
 */
#include "tunnel/local/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <mutex>

#include "net/http_rules.h"
#include "support/local_http_server.h"

namespace brivvo::local {
namespace {

namespace asio = boost::asio;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using testing::RecordedRequest;
using namespace std::chrono_literals;

// Gives a view, not a copy: the text must outlive the call that uses it.
protocol::ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Built from the range and not from a C string, so NUL bytes survive and binary bodies compare in
// full.
std::string textOf(const protocol::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A port where nothing listens: bound once, then released.
std::uint16_t unusedPort() {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor closes when the function returns, and
  // from then on a connect to that port is refused.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Each test gets its own fixture, so connections kept by one test's client are not seen by
// another's.
class HttpClientTest : public ::testing::Test {
 protected:
  // Runs one client call to completion on the test's own io_context.
  HttpResult run(asio::awaitable<HttpResult> call) {
    // The completion handler writes these through references, and the loop below ends on them
    // instead of waiting for the context to run out of work.
    std::optional<HttpResult> result;
    std::exception_ptr escaped;
    // A stopped context makes run_one_for return 0 at once, which would be taken for a call that
    // never completed.
    io_.restart();  // a previous call may have run it out of work
    // When the coroutine throws, the handler is still given an outcome, a default one, so `result`
    // is set as well. That is why `escaped` is looked at first further down.
    asio::co_spawn(io_, std::move(call), [&](std::exception_ptr error, HttpResult outcome) {
      escaped = error;
      result = std::move(outcome);
    });
    // Each turn runs one handler and waits up to 20 s for it, so the limit is on silence and not
    // on the whole call. A return of 0 means that time passed or nothing is left to run.
    while (!result && !escaped && io_.run_one_for(20s) > 0) {
    }
    if (escaped) std::rethrow_exception(escaped);
    if (!result) throw std::runtime_error("the client call never completed");
    return std::move(*result);
  }

  // The braces after the URL are, in order, no headers, no Host override and no body.
  HttpResult get(const std::string& url, HttpOptions options = {}) {
    return run(client_.Do(HttpRequest{"GET", url, {}, {}, {}}, std::move(options)));
  }

  // A GET through Stream, its body read to the end piece by piece when it
  // is handed over unread; a failure of the body is the result's error.
  HttpResult stream(const std::string& url, std::size_t wholeUpTo) {
    // A coroutine lambda reaches its captures through the closure, so `call`, `url` and
    // `wholeUpTo` must stay alive until it finishes. They do, because run() blocks in this same
    // function.
    auto call = [&]() -> asio::awaitable<HttpResult> {
      // Named first: GCC 12 mishandles temporaries in a co_await's arguments.
      HttpRequest request{"GET", url, {}, {}, {}};
      HttpOptions options;
      StreamedResult streamed =
          co_await client_.Stream(std::move(request), std::move(options), wholeUpTo);
      // Without a body object there is nothing left to read: the call failed, or the head's
      // response already holds what there is.
      if (!streamed.head.ok() || !streamed.body) co_return std::move(streamed.head);
      for (;;) {
        ResponseBody::Piece piece = co_await streamed.body->read(64 * 1024, 5s);
        // Bytes gathered before a failure stay in the response, so a caller sees the error
        // together with the part that arrived.
        if (piece.failure) {
          streamed.head.error = HttpError{HttpStage::kBody, *piece.failure};
          break;
        }
        if (piece.end) break;
        // Copied out within the turn, since the data can lie in a buffer the piece itself owns,
        // and the piece is gone when the turn ends.
        streamed.head.response.body.insert(streamed.head.response.body.end(), piece.data.begin(),
                                           piece.data.end());
      }
      // A member of a local is not moved implicitly on return; without the move the whole body
      // would be copied.
      co_return std::move(streamed.head);
    };
    return run(call());
  }

  // Must stay declared before the client, which is constructed from it and has to be destroyed
  // first.
  asio::io_context io_;
  HttpClient client_{io_};
};

// Answers 200 naming the method and target it got.
LocalHttpResponse okHandler(const RecordedRequest& request) {
  LocalHttpResponse response;
  // The status is left at its default, which the tests expect to be 200.
  response.body = "got " + request.method + " " + request.target;
  return response;
}

// Checks the request head as one string, without a server, so the order of the lines, their
// spacing and the closing blank line are all fixed: Host, User-Agent, the caller's fields,
// Accept-Encoding, then Content-Length.
TEST(PrepareRequest, WritesTheHeadExactly) {
  // Taken from the client, so a change of its default agent does not break the rows.
  const std::string ua = std::string("User-Agent: ") + HttpClient::defaultUserAgent() + "\r\n";
  struct Case {
    const char* name;
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> host;
    std::size_t bodySize;
    std::string connectHost, connectPort, head;
  };
  // In the second row the URL names no port, so the connection goes to 80 while Host comes from
  // the override; the caller's Content-Length of 9 gives way to 3, the real body size, and "  1 "
  // is trimmed to "1". In the third the connect host is ::1 without the brackets that the Host
  // line keeps.
  const Case cases[] = {
      {"plain get",
       "GET",
       "http://localhost:3000",
       {},
       {},
       0,
       "localhost",
       "3000",
       "GET / HTTP/1.1\r\nHost: localhost:3000\r\n" + ua + "Accept-Encoding: gzip\r\n\r\n"},
      {"post with fields, framing dropped, values trimmed",
       "POST",
       "http://127.0.0.1/a%20b?x=1",
       {{"Content-Length", "9"}, {"X-A", "  1 "}, {"Host", "evil"}, {"X-Empty", ""}},
       "public.example",
       3,
       "127.0.0.1",
       "80",
       "POST /a%20b?x=1 HTTP/1.1\r\nHost: public.example\r\n" + ua +
           "X-A: 1\r\nX-Empty:\r\nAccept-Encoding: gzip\r\nContent-Length: 3\r\n\r\n"},
      {"head and range ask for no encoding; empty PUT is framed",
       "PUT",
       "http://[::1]:8080/f",
       {{"Range", "bytes=0-1"}, {"User-Agent", "mine/1"}},
       {},
       0,
       "::1",
       "8080",
       "PUT /f HTTP/1.1\r\nHost: [::1]:8080\r\nUser-Agent: mine/1\r\nRange: bytes=0-1\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"the caller's encoding is kept",
       "HEAD",
       "http://localhost:1/",
       {{"Accept-Encoding", "br"}},
       {},
       0,
       "localhost",
       "1",
       "HEAD / HTTP/1.1\r\nHost: localhost:1\r\n" + ua + "Accept-Encoding: br\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto prepared = prepareRequest(c.method, c.url, c.headers, c.host, c.bodySize, c.method);
    // Asked for by pointer, so a refusal fails with its own message; the HttpError is fetched only
    // when the assertion fails.
    const auto* request = std::get_if<PreparedRequest>(&prepared);
    ASSERT_NE(request, nullptr) << c.name << ": " << std::get<HttpError>(prepared).message;
    EXPECT_EQ(request->connectHost, c.connectHost) << c.name;
    EXPECT_EQ(request->connectPort, c.connectPort) << c.name;
    EXPECT_EQ(request->head, c.head) << c.name;
  }
  // Only plain HTTP: the local server, never TLS or another scheme.
  auto tls = prepareRequest("GET", "https://localhost:3000/", {}, {}, 0, "GET");
  ASSERT_TRUE(std::holds_alternative<HttpError>(tls));
  // Messages write the method with just its first letter as a capital, so GET appears as "Get".
  EXPECT_EQ(std::get<HttpError>(tls).message,
            "Get \"https://localhost:3000/\": unsupported protocol scheme \"https\"");
}

// Fixes which requests carry a length: an empty POST or PUT sends Content-Length: 0, an empty GET
// or DELETE sends no such line, and a GET that does have a body is framed like the others.
TEST_F(HttpClientTest, RoundTripSendsBodyAndFramingExactly) {
  LocalHttpServer server(okHandler);
  // The length is given because the text holds a NUL: a, NUL, b, CR, LF and c make 6, the
  // Content-Length expected below.
  const std::string binary("a\0b\r\nc", 6);
  const std::string large(2 << 20, 'x');  // big enough for a client to ask for 100-continue

  struct Case {
    const char* name;
    std::string method;
    // A view into `binary` and `large` above, which outlive the table.
    std::string_view body;
    std::optional<std::string> contentLength;  // nullopt: no Content-Length line at all
  };
  const Case cases[] = {
      {"get", "GET", "", std::nullopt},
      {"post binary", "POST", binary, "6"},
      {"post empty", "POST", "", "0"},
      {"put empty", "PUT", "", "0"},
      {"patch", "PATCH", "{}", "2"},
      {"delete empty", "DELETE", "", std::nullopt},
      {"get with body", "GET", "q", "1"},
      {"post large", "POST", large, std::to_string(large.size())},
      {"lower-case method as given", "post", "z", "1"},
  };
  for (const auto& c : cases) {
    // The server keeps its record across the rows, so each row is judged by how much the count
    // grew; growth of exactly one also rules out a repeated request.
    std::size_t before = server.requests().size();
    HttpResult result =
        run(client_.Do(HttpRequest{c.method, server.url("/echo"), {}, {}, bytesOf(c.body)}));
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error->message;
    EXPECT_EQ(result.response.status, 200) << c.name;
    EXPECT_EQ(textOf(result.response.body), "got " + c.method + " /echo") << c.name;

    // Held as a local copy, so the reference taken from it next stays valid while the row is
    // checked.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    const RecordedRequest& seen = requests.back();
    EXPECT_EQ(seen.method, c.method) << c.name;
    EXPECT_EQ(seen.body, c.body) << c.name;
    // Compares optionals: a missing line is nullopt and differs from a line that says "0". The
    // count after it catches a length sent twice, which a lookup by name could hide.
    EXPECT_EQ(seen.header("Content-Length"), c.contentLength) << c.name;
    EXPECT_EQ(seen.count("Content-Length"), c.contentLength ? 1u : 0u) << c.name;
    // Nothing a plain client would not send.
    EXPECT_EQ(seen.count("Accept"), 0u) << c.name;
    EXPECT_EQ(seen.count("Expect"), 0u) << c.name;
    EXPECT_EQ(seen.count("Content-Type"), 0u) << c.name;
    EXPECT_EQ(seen.count("Transfer-Encoding"), 0u) << c.name;
    EXPECT_EQ(seen.count("Pragma"), 0u) << c.name;
    EXPECT_EQ(seen.header("User-Agent"), HttpClient::defaultUserAgent()) << c.name;
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port())) << c.name;
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip") << c.name;
  }
}

// Covers both sides of escaping: characters that may not stand in a request target are encoded,
// while what is already encoded is not encoded again.
TEST_F(HttpClientTest, TargetsABrowserWouldEscapeAreSentEscaped) {
  LocalHttpServer server(okHandler);
  HttpResult result = get(server.url("/a b/{c}?q=\"x y\"#fragment"));
  ASSERT_TRUE(result.ok()) << result.error->message;
  // The space becomes %20, the braces %7B and %7D and the quotes %22, while the '?' and '=' that
  // give the query its shape stay. The fragment is not sent.
  EXPECT_EQ(server.requests().back().target, "/a%20b/%7Bc%7D?q=%22x%20y%22");
  // Escapes already there and dot segments go as they are.
  result = get(server.url("/x/../y/%41?p=%2F"));
  ASSERT_TRUE(result.ok()) << result.error->message;
  // %41 is not turned into "A", %2F is not encoded a second time to %252F, and "/x/.." is not
  // folded away, so the local server sees the path as it was given.
  EXPECT_EQ(server.requests().back().target, "/x/../y/%41?p=%2F");
}

TEST_F(HttpClientTest, CallerHeadersAreSentInOrderWithoutFraming) {
  LocalHttpServer server(okHandler);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> host;
    // Compared as a full list, so a line too many, a line missing or a changed order each fail the
    // row.
    std::vector<std::pair<std::string, std::string>> want;  // the recorded lines after Host
  };
  // A User-Agent from the caller takes the place of the default, and an empty one removes the
  // line, whereas another header with an empty value is still sent. The framing names are matched
  // whatever their case, as "content-length" shows.
  const Case cases[] = {
      {"order and repeats kept",
       {{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}, {"Content-Type", "text/plain"}},
       std::nullopt,
       {{"User-Agent", HttpClient::defaultUserAgent()},
        {"X-A", "1"},
        {"X-B", "2"},
        {"X-A", "3"},
        {"Content-Type", "text/plain"},
        {"Accept-Encoding", "gzip"}}},
      {"first User-Agent only",
       {{"User-Agent", "first/1"}, {"User-Agent", "second/2"}, {"Accept", "*/*"}},
       std::nullopt,
       {{"User-Agent", "first/1"}, {"Accept", "*/*"}, {"Accept-Encoding", "gzip"}}},
      {"empty User-Agent sends none, empty value kept",
       {{"User-Agent", ""}, {"X-Empty", ""}},
       std::nullopt,
       {{"X-Empty", ""}, {"Accept-Encoding", "gzip"}}},
      {"framing headers from the caller dropped",
       {{"Host", "evil.example"},
        {"content-length", "99"},
        {"Transfer-Encoding", "chunked"},
        {"Trailer", "X-T"},
        {"X-Keep", "yes"}},
       std::nullopt,
       {{"User-Agent", HttpClient::defaultUserAgent()},
        {"X-Keep", "yes"},
        {"Accept-Encoding", "gzip"}}},
  };
  for (const auto& c : cases) {
    // The four-byte body makes the client write a length of its own, so a caller's "99" that
    // slipped through would show up against the "4" expected below.
    HttpResult result =
        run(client_.Do(HttpRequest{"POST", server.url("/h"), c.headers, c.host, bytesOf("body")}));
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error->message;
    const RecordedRequest seen = server.requests().back();
    ASSERT_FALSE(seen.headers.empty()) << c.name;
    // Host has to be the first line whatever the caller passed, "evil.example" included.
    EXPECT_EQ(seen.headers.front(),
              std::make_pair(std::string("Host"), "127.0.0.1:" + std::to_string(server.port())))
        << c.name;
    // A copy, because the recorded request is const and Host has to come off before the
    // comparison.
    auto rest = seen.headers;
    rest.erase(rest.begin());
    // The body's length goes last; it is checked elsewhere.
    std::erase_if(rest, [](const auto& h) { return h.first == "Content-Length"; });
    EXPECT_EQ(rest, c.want) << c.name;
    EXPECT_EQ(seen.header("Content-Length"), "4") << c.name;
  }

  // A Host override changes only the Host line.
  HttpResult result =
      run(client_.Do(HttpRequest{"GET", server.url("/"), {}, "example.com:8080", {}}));
  ASSERT_TRUE(result.ok());
  // The connection still went to the server's own address, or there would be no new record to look
  // at here.
  const RecordedRequest seen = server.requests().back();
  EXPECT_EQ(seen.header("Host"), "example.com:8080");
  EXPECT_EQ(seen.count("Host"), 1u);
}

// Two answers are checked: one written out byte by byte for the odd forms of header lines, and one
// in chunks for what framing and trailers leave behind.
TEST_F(HttpClientTest, ResponseHeadersAreCanonicalAndGathered) {
  LocalHttpServer server([](const RecordedRequest& request) {
    LocalHttpResponse response;
    if (request.target == "/raw") {
      // The interim 100 answer has a header of its own, so a client that took it for the answer,
      // or merged the two heads, would show X-Interim or the wrong status.
      response.raw =
          "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
          "HTTP/1.1 201 Created\r\n"
          "x-custom-thing: a\r\n"
          "X-CUSTOM-THING: b\r\n"
          "set-cookie: one=1\r\n"
          "Set-Cookie: two=2\r\n"
          "weird name: kept as is\r\n"
          "X-Spaced:   padded value  \r\n"
          "Content-Length: 2\r\n\r\nok";
    } else {
      response.status = 404;
      response.chunked = true;
      response.headers = {{"Trailer", "X-Checksum"}, {"etag", "\"v1\""}};
      response.trailers = {{"X-Checksum", "abc"}};
      response.body = "a body long enough for several chunks";
    }
    return response;
  });

  HttpResult raw = get(server.url("/raw"));
  ASSERT_TRUE(raw.ok()) << raw.error->message;
  EXPECT_EQ(raw.response.status, 201);
  EXPECT_EQ(textOf(raw.response.body), "ok");
  // Names differing only in case fall under one canonical name, with their values in order of
  // arrival; "weird name" is no valid token and keeps its spelling. The padding around X-Spaced's
  // value is gone. The whole map is compared, so an extra header fails too.
  const protocol::HeaderMap want = {
      {"X-Custom-Thing", {"a", "b"}}, {"Set-Cookie", {"one=1", "two=2"}},
      {"weird name", {"kept as is"}}, {"X-Spaced", {"padded value"}},
      {"Content-Length", {"2"}},
  };
  EXPECT_EQ(raw.response.headers, want);

  HttpResult chunked = get(server.url("/chunked"));
  ASSERT_TRUE(chunked.ok()) << chunked.error->message;
  EXPECT_EQ(chunked.response.status, 404);  // a status is never a failure
  EXPECT_EQ(textOf(chunked.response.body), "a body long enough for several chunks");
  // Trailer, Transfer-Encoding and the trailer field X-Checksum are all absent: once the body is
  // put together, they describe nothing the caller has. The extra parentheses keep the macro from
  // splitting its arguments at commas inside the braces.
  EXPECT_EQ(chunked.response.headers, (protocol::HeaderMap{{"Etag", {"\"v1\""}}}));
}

// A 404 or 500 from the local server is an answer to pass on with its body, so ok() holds; errors
// are kept for requests that got no complete answer.
TEST_F(HttpClientTest, ErrorStatusesAreResponses) {
  LocalHttpServer server([](const RecordedRequest& request) {
    LocalHttpResponse response;
    response.status = request.target == "/missing" ? 404 : 500;
    response.body = request.target == "/missing" ? "not here" : "broken";
    return response;
  });
  for (auto [target, status, body] :
       {std::tuple{"/missing", 404, "not here"}, std::tuple{"/boom", 500, "broken"}}) {
    HttpResult result = get(server.url(target));
    ASSERT_TRUE(result.ok()) << target;
    EXPECT_EQ(result.response.status, status);
    EXPECT_EQ(textOf(result.response.body), body);
  }
}

// Routes: /to/<status>/<path> answers with that status and Location /<path>
// (or the absolute URL that follows; "none": no Location);
// /chain/<n>/<last> redirects to /chain/<n+1>/<last> until n == last; other
// targets answer 200 with the target as body.
LocalHttpResponse redirectHandler(const RecordedRequest& request) {
  LocalHttpResponse response;
  const std::string& target = request.target;
  if (target == "/bad-location") {
    response.status = 302;
    // The bracket is never closed, so this cannot be parsed as a host.
    response.headers.emplace_back("Location", "http://[bad");
  } else if (target == "/dir/relative") {
    response.status = 302;
    // Neither a slash nor a scheme, so it has to be resolved against the directory of the request:
    // /dir/relative leads to /dir/sibling.
    response.headers.emplace_back("Location", "sibling");
  } else if (target.starts_with("/to/")) {
    // "/to/" is four characters, the status three and the next slash one, so the location starts
    // at 8: "/to/302/final" gives 302 and "final".
    response.status = std::stoi(target.substr(4, 3));
    std::string location = target.substr(8);
    if (!location.starts_with("http")) location.insert(0, "/");
    // Compared after the slash was put in front, hence "/none" and not "none".
    if (location != "/none") response.headers.emplace_back("Location", location);
    // Lets a test tell a redirect handed back as the answer from one that was followed.
    response.body = "redirect body";
  } else if (target.starts_with("/chain/")) {
    // The search starts after the seven characters of "/chain/": in "/chain/1/10" it finds the
    // slash at 8, giving n = 1 and last = 10.
    std::size_t slash = target.find('/', 7);
    int n = std::stoi(target.substr(7, slash - 7));
    int last = std::stoi(target.substr(slash + 1));
    if (n < last) {
      response.status = 302;
      response.headers.emplace_back("Location",
                                    "/chain/" + std::to_string(n + 1) + "/" + std::to_string(last));
    } else {
      response.body = "end of chain";
    }
  } else {
    response.headers.emplace_back("X-Final", "yes");
    // Echoes the method and the body, so the final response alone shows whether a redirect changed
    // the one or dropped the other.
    response.body = request.method + " " + target + " [" + request.body + "]";
  }
  return response;
}

// Compares the final answer and also the list of requests the server saw, so an extra or a missing
// hop fails even when the last body is right.
TEST_F(HttpClientTest, RedirectsAreFollowed) {
  LocalHttpServer server(redirectHandler);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::string body;               // of the final response
    std::vector<std::string> seen;  // method and target of every request made
    bool contentTypeOnLast;         // the body's Content-Type goes only with the body
  };
  // 301 and 303 turn PUT and POST into a GET without a body, while 307 and 308 repeat the method
  // and the body. A redirect without Location, and a 300 even with one, is handed back as it came.
  const Case cases[] = {
      {"302 to another path",
       "GET",
       "/to/302/final",
       200,
       "GET /final []",
       {"GET /to/302/final", "GET /final"},
       false},
      {"303 on POST becomes GET without body",
       "POST",
       "/to/303/final",
       200,
       "GET /final []",
       {"POST /to/303/final", "GET /final"},
       false},
      {"301 on PUT becomes GET",
       "PUT",
       "/to/301/final",
       200,
       "GET /final []",
       {"PUT /to/301/final", "GET /final"},
       false},
      {"307 repeats POST with its body",
       "POST",
       "/to/307/final",
       200,
       "POST /final [payload]",
       {"POST /to/307/final", "POST /final"},
       true},
      {"308 repeats the method",
       "PUT",
       "/to/308/final",
       200,
       "PUT /final [payload]",
       {"PUT /to/308/final", "PUT /final"},
       true},
      {"relative Location",
       "GET",
       "/dir/relative",
       200,
       "GET /dir/sibling []",
       {"GET /dir/relative", "GET /dir/sibling"},
       false},
      {"redirect without Location is the answer",
       "GET",
       "/to/302/none",
       302,
       "redirect body",
       {"GET /to/302/none"},
       true},
      {"300 is not followed",
       "GET",
       "/to/300/final",
       300,
       "redirect body",
       {"GET /to/300/final"},
       true},
  };
  for (const auto& c : cases) {
    std::size_t before = server.requests().size();
    // The rows with another method send "payload", so "[payload]" or "[]" in the echoed text tells
    // whether the body went along.
    std::string_view body = c.method == "GET" ? "" : "payload";
    HttpResult result = run(client_.Do(HttpRequest{
        c.method, server.url(c.target), {{"Content-Type", "text/plain"}}, {}, bytesOf(body)}));
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error->message;
    EXPECT_EQ(result.response.status, c.status) << c.name;
    EXPECT_EQ(textOf(result.response.body), c.body) << c.name;

    auto requests = server.requests();
    std::vector<std::string> seen;
    // Starts at the count taken before the call, leaving out what earlier rows sent.
    for (std::size_t i = before; i < requests.size(); ++i) {
      seen.push_back(requests[i].method + " " + requests[i].target);
    }
    EXPECT_EQ(seen, c.seen) << c.name;
    const RecordedRequest& last = requests.back();
    // The type is dropped on a followed 301, 302 or 303, even for a GET that had no body to begin
    // with. Where the first response is the answer, the last request is the original one and still
    // has it.
    EXPECT_EQ(last.header("Content-Type").has_value(), c.contentTypeOnLast) << c.name;
    if (!c.contentTypeOnLast) {
      // No line at all, not a length of 0: the request that follows is a plain GET.
      EXPECT_EQ(last.count("Content-Length"), 0u) << c.name;
    }
  }
}

TEST_F(HttpClientTest, RedirectLimitIsTenRequests) {
  LocalHttpServer server(redirectHandler);
  // Nine redirects, then an answer: ten requests in all.
  HttpResult nine = get(server.url("/chain/1/10"));
  ASSERT_TRUE(nine.ok()) << nine.error->message;
  EXPECT_EQ(textOf(nine.response.body), "end of chain");
  EXPECT_EQ(server.requests().size(), 10u);

  // The tenth response asks to be followed again.
  HttpResult ten = get(server.url("/chain/1/11"));
  // The tenth request, /chain/10/11, redirects once more and the client gives up there.
  ASSERT_FALSE(ten.ok());
  EXPECT_EQ(ten.error->stage, HttpStage::kSend);
  // Names the target that was not fetched, written as the Location gave it, and not the URL the
  // caller asked for.
  EXPECT_EQ(ten.error->message, "Get \"/chain/11/11\": stopped after 10 redirects");
  // Ten from each call: /chain/11/11 was not sent.
  EXPECT_EQ(server.requests().size(), 20u);
}

TEST_F(HttpClientTest, OnlyRedirectsOnTheOriginThatSetNoCookieAreFollowed) {
  LocalHttpServer server([](const RecordedRequest& request) {
    LocalHttpResponse response;
    // Stays on the same origin, so the cookie is the one thing that keeps this redirect from being
    // followed.
    if (request.target == "/login") {
      response.status = 302;
      response.headers = {{"Set-Cookie", "session=abc; Path=/"}, {"Location", "/home"}};
    } else if (request.target.starts_with("/to/")) {
      // Unlike redirectHandler's route, this one has no status in it: everything after "/to/" is
      // the Location, full URLs included.
      response.status = 302;
      response.headers = {{"Location", request.target.substr(4)}};
    } else {
      response.body = "final " + request.target;
    }
    return response;
  });
  const std::string port = std::to_string(server.port());
  // Credentials of the kind that must not travel to another origin. They go with each request
  // here, so a redirect followed too far would carry them along.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer secret"}, {"Cookie", "session=1"}};

  // Same origin: followed, with everything the request carried and its Host.
  HttpResult same =
      run(client_.Do(HttpRequest{"GET",
                                 server.url("/to/http://127.0.0.1:" + port + "/final"),
                                 headers,
                                 "public.example",
                                 {}}));
  ASSERT_TRUE(same.ok()) << same.error->message;
  EXPECT_EQ(textOf(same.response.body), "final /final");
  // The last record is the request made after the redirect, so these checks are about what was
  // carried over, the Host override included.
  RecordedRequest seen = server.requests().back();
  EXPECT_EQ(seen.header("Authorization"), "Bearer secret");
  EXPECT_EQ(seen.header("Host"), "public.example");

  struct Case {
    const char* name;
    std::string target;
    std::string location;  // of the answer handed back
  };
  const Case cases[] = {
      {"another host", "/to/http://127.0.0.2:" + port + "/admin",
       "http://127.0.0.2:" + port + "/admin"},
      {"the same server under another name", "/to/http://localhost:" + port + "/final",
       "http://localhost:" + port + "/final"},
      {"another port", "/to/http://127.0.0.1:1/", "http://127.0.0.1:1/"},
      {"another scheme", "/to/https://127.0.0.1:" + port + "/", "https://127.0.0.1:" + port + "/"},
      {"a cookie set on the way", "/login", "/home"},
  };
  for (const auto& c : cases) {
    const std::size_t before = server.requests().size();
    HttpResult answer = run(client_.Do(HttpRequest{"GET", server.url(c.target), headers, {}, {}}));
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error->message;
    // The redirect itself is the answer, its Location untouched, so the choice to follow it passes
    // to whoever made the request.
    EXPECT_EQ(answer.response.status, 302) << c.name;
    EXPECT_EQ(net::firstHeaderValue(answer.response.headers, "Location"), c.location) << c.name;
    EXPECT_EQ(server.requests().size(), before + 1) << c.name << ": nothing else was asked";
  }
}

TEST_F(HttpClientTest, BadLocationFails) {
  LocalHttpServer server(redirectHandler);
  const std::string url = server.url("/bad-location");
  HttpResult result = get(url);
  ASSERT_FALSE(result.ok());
  // A response did arrive, yet the failure belongs to the send stage: following the redirect is
  // part of getting the answer, and reading its body has not begun.
  EXPECT_EQ(result.error->stage, HttpStage::kSend);
  // Only the start is compared; the parser's own reason follows it and is free to change.
  EXPECT_TRUE(result.error->message.starts_with(
      "Get \"" + url + "\": failed to parse Location header \"http://[bad\": "))
      << result.error->message;
}

// The client undoes compression that it asked for itself. When the caller asked, the bytes and the
// headers about them pass through unchanged.
TEST_F(HttpClientTest, GzipOnlyWhenTheClientAskedForIt) {
  const std::string text = "compressible text, compressible text, compressible text";
  LocalHttpServer server([&](const RecordedRequest& request) {
    LocalHttpResponse response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = text;
    // Compresses only when the request offers gzip, as a real server would, so the Range and HEAD
    // requests below get plain text.
    response.gzip =
        request.header("Accept-Encoding").value_or("").find("gzip") != std::string::npos;
    response.chunked = request.target == "/chunked";
    return response;
  });

  // No Accept-Encoding: asked for, decoded, the encoding headers removed.
  for (const char* target : {"/plain", "/chunked"}) {
    HttpResult result = get(server.url(target));
    ASSERT_TRUE(result.ok()) << result.error->message;
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip");
    EXPECT_EQ(textOf(result.response.body), text) << target;
    // Content-Encoding and the compressed Content-Length are gone: they described the bytes on the
    // wire and would be wrong for the decoded text.
    EXPECT_EQ(result.response.headers, (protocol::HeaderMap{{"Content-Type", {"text/plain"}}}))
        << target;
  }

  // The caller's own Accept-Encoding: the bytes exactly as sent.
  HttpResult own =
      run(client_.Do(HttpRequest{"GET", server.url("/"), {{"Accept-Encoding", "gzip"}}, {}, {}}));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(server.requests().back().count("Accept-Encoding"), 1u);
  // Compressing the text again must give the same bytes as the server's own call did, so the
  // helper's output has to depend on its input alone.
  EXPECT_EQ(textOf(own.response.body), testing::gzipCompress(text));
  EXPECT_EQ(own.response.headers.at("Content-Encoding"), protocol::HeaderValues{"gzip"});
  EXPECT_EQ(own.response.headers.at("Content-Length"),
            protocol::HeaderValues{std::to_string(testing::gzipCompress(text).size())});

  // A Range request and a HEAD are not offered compression.
  HttpResult range =
      run(client_.Do(HttpRequest{"GET", server.url("/"), {{"Range", "bytes=0-3"}}, {}, {}}));
  ASSERT_TRUE(range.ok());
  // A range counts bytes of the encoded form, so asking for gzip would change which bytes come
  // back.
  EXPECT_EQ(server.requests().back().count("Accept-Encoding"), 0u);
  EXPECT_EQ(textOf(range.response.body), text);
  HttpResult head = run(client_.Do(HttpRequest{"HEAD", server.url("/"), {}, {}, {}}));
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(server.requests().back().count("Accept-Encoding"), 0u);
  // The length below is that of a body which, for HEAD, does not follow; a client that waited for
  // it would run into its timeout.
  EXPECT_TRUE(head.response.body.empty());
  EXPECT_EQ(head.response.headers.at("Content-Length"),
            protocol::HeaderValues{std::to_string(text.size())});
}

TEST_F(HttpClientTest, CorruptGzipFailsWhileReadingTheBody) {
  LocalHttpServer server([](const RecordedRequest&) {
    LocalHttpResponse response;
    // "not gzip!" is exactly the nine bytes announced, so the framing holds and only the decoding
    // can fail.
    response.raw =
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!";
    return response;
  });
  HttpResult result = get(server.url("/"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->stage, HttpStage::kBody);
  EXPECT_TRUE(result.error->message.starts_with("gzip: ")) << result.error->message;
}

// kSend covers all that happens until the headers are in, kBody what comes after. One server shows
// both by stalling, delaying or cutting its answer according to the target.
TEST_F(HttpClientTest, FailuresNameTheirStage) {
  LocalHttpServer server([](const RecordedRequest& request) {
    LocalHttpResponse response;
    response.body = std::string(1000, 'b');
    response.stallAfterHeaders = request.target == "/stall";
    response.closeMidBody = request.target == "/cut";
    if (request.target == "/slow") response.delay = 3s;
    return response;
  });
  // Well below the 3 s delay of /slow, so the client's own limit has to end the wait.
  HttpOptions shortLimit;
  shortLimit.timeout = 300ms;

  auto started = std::chrono::steady_clock::now();
  HttpResult stalled = get(server.url("/stall"), shortLimit);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error->stage, HttpStage::kBody);
  EXPECT_EQ(stalled.error->message, "timeout exceeded while reading body");
  // The head had arrived, so the status stays in the result beside the error.
  EXPECT_EQ(stalled.response.status, 200);

  HttpResult slow = get(server.url("/slow"), shortLimit);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error->stage, HttpStage::kSend);
  EXPECT_EQ(slow.error->message,
            "Get \"" + server.url("/slow") + "\": timeout exceeded while awaiting headers");
  // Covers both timeouts, about 600 ms together. Staying under the server's 3 s shows that the
  // client gave up and did not sit out the delay.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

  HttpResult cut = get(server.url("/cut"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error->stage, HttpStage::kBody);
  EXPECT_EQ(cut.error->message, "unexpected EOF");
  // Half of the 1000 bytes: the part is kept, but the error marks it as incomplete.
  EXPECT_EQ(cut.response.body.size(), 500u);  // what arrived before the cut

  const std::string nowhere = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/";
  HttpResult refused = get(nowhere);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->stage, HttpStage::kSend);
  EXPECT_EQ(refused.error->message, "Get \"" + nowhere + "\": connection refused");
}

// A redirect's own body is dropped, so its breaking off does not keep the
// redirect from being followed; a redirect that is the answer (it sets a
// cookie) fails when its body breaks off, as any answer does.
TEST_F(HttpClientTest, ABrokenRedirectBodyCountsOnlyWhenTheRedirectIsTheAnswer) {
  LocalHttpServer server([](const RecordedRequest& request) {
    LocalHttpResponse response;
    if (request.target == "/final") {
      response.body = "here";
      return response;
    }
    response.status = 302;
    response.headers.emplace_back("Location", "/final");
    // The same answer with and without a cookie: it alone decides whether the redirect is followed
    // or handed back.
    if (request.target == "/with-cookie") response.headers.emplace_back("Set-Cookie", "a=1");
    response.body = std::string(1000, 'r');  // small enough to be read and dropped
    response.closeMidBody = true;
    return response;
  });
  // Followed although the redirect's body ended early. The caller sees nothing of that, only the
  // final 200.
  HttpResult followed = get(server.url("/moved"));
  ASSERT_TRUE(followed.ok()) << followed.error->message;
  EXPECT_EQ(followed.response.status, 200);
  EXPECT_EQ(textOf(followed.response.body), "here");

  HttpResult answer = get(server.url("/with-cookie"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error->stage, HttpStage::kBody);
  EXPECT_EQ(answer.error->message, "unexpected EOF");
  // The status and the 500 bytes that came stay readable next to the error, just as for a broken
  // 200.
  EXPECT_EQ(answer.response.status, 302);
  EXPECT_EQ(answer.response.body.size(), 500u);
}

TEST_F(HttpClientTest, InvalidRequestsNeverReachTheServer) {
  LocalHttpServer server(okHandler);
  const std::string url = server.url("/");
  struct Case {
    const char* name;
    HttpRequest request;
    HttpStage stage;
    // Left empty where the wording is the URL parser's own; the check is then skipped and the
    // stage alone counts.
    std::string message;
  };
  // The method and the URL's form are judged at kCreate, and those messages carry no "Get <url>"
  // prefix. Header names, values, Host and the scheme are judged at kSend and do carry it. A name
  // with a blank is refused here, though the client accepts one in a response.
  const Case cases[] = {
      {"method not a token",
       {"GE T", url, {}, {}, {}},
       HttpStage::kCreate,
       "invalid method \"GE T\""},
      {"url does not parse", {"GET", "http://bad host/", {}, {}, {}}, HttpStage::kCreate, ""},
      {"control byte in url",
       {"GET", url + "a\nb", {}, {}, {}},
       HttpStage::kCreate,
       "parse \"" + url + "a\nb\": invalid control character in URL"},
      {"header name",
       {"POST", url, {{"Bad Name", "x"}}, {}, {}},
       HttpStage::kSend,
       "Post \"" + url + "\": invalid header field name \"Bad Name\""},
      {"CR LF in value",
       {"GET", url, {{"X-Split", "a\r\nInjected: 1"}}, {}, {}},
       HttpStage::kSend,
       "Get \"" + url + "\": invalid header field value for \"X-Split\""},
      {"NUL in value",
       {"GET", url, {{"X-Nul", std::string("a\0b", 3)}}, {}, {}},
       HttpStage::kSend,
       "Get \"" + url + "\": invalid header field value for \"X-Nul\""},
      {"bad Host",
       {"GET", url, {}, "bad host/", {}},
       HttpStage::kSend,
       "Get \"" + url + "\": invalid Host header \"bad host/\""},
      {"scheme",
       {"GET", "ftp://127.0.0.1/", {}, {}, {}},
       HttpStage::kSend,
       "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    // Each request is passed whole to Do, so the refusal is tested along the path a real call
    // takes.
    HttpResult result = run(client_.Do(c.request));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error->stage, c.stage) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error->message, c.message) << c.name;
    }
  }
  EXPECT_TRUE(server.requests().empty());
  // Stronger than having no recorded request: no connection was even opened, so the checks come
  // before the connect.
  EXPECT_EQ(server.acceptedConnections(), 0u);
}

// Two ways to stop early, and neither is an error: a callback that returns false after the
// headers, and a limit on the body.
TEST_F(HttpClientTest, AfterHeadersAndBodyLimitStopReading) {
  LocalHttpServer server([](const RecordedRequest&) {
    LocalHttpResponse response;
    response.headers = {{"X-Powered-By", "test"}};
    response.body = std::string(100000, 'z');
    return response;
  });
  HttpOptions stop;
  // Counted through a reference, so the calls are seen here even though the options are handed on
  // by value.
  int calls = 0;
  stop.afterHeaders = [&](const HttpResponse& response) {
    ++calls;
    EXPECT_EQ(response.headers.at("X-Powered-By"), protocol::HeaderValues{"test"});
    // Refuses the body: the result is still ok(), with its headers and no bytes.
    return false;
  };
  HttpResult stopped = get(server.url("/"), stop);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stopped.response.body.empty());

  HttpOptions limited;
  limited.bodyLimit = 10;
  HttpResult part = get(server.url("/"), limited);
  ASSERT_TRUE(part.ok());
  // The first 10 of 100000 bytes; the rest is left out without a failure, so a caller cannot tell
  // from ok() that the body was cut.
  EXPECT_EQ(textOf(part.response.body), std::string(10, 'z'));
}

TEST_F(HttpClientTest, ConnectionsAreReused) {
  LocalHttpServer server(okHandler);
  for (int i = 0; i < 20; ++i) {
    HttpResult result = get(server.url("/seq/" + std::to_string(i)));
    ASSERT_TRUE(result.ok()) << result.error->message;
  }
  // One connection for twenty requests in turn, which works because each body is read to its end
  // before the next request goes out.
  EXPECT_EQ(server.acceptedConnections(), 1u);

  // An idle client, its kept connection included, leaves nothing pending:
  // run() returns instead of waiting on it.
  io_.restart();
  // Returns as soon as there is no work left. Something still pending, such as a read on the idle
  // connection, would use up the 2 s and leave stopped() false.
  io_.run_for(2s);
  EXPECT_TRUE(io_.stopped());
}

TEST_F(HttpClientTest, AKeptConnectionTheServerClosedIsReplaced) {
  LocalHttpServer server([](const RecordedRequest& request) {
    LocalHttpResponse response;
    response.body = "got " + request.target;
    // Closed after the answer without saying so: the client keeps the
    // connection and finds it dead on its next request.
    response.closeAfter = request.target == "/first";
    return response;
  });
  ASSERT_TRUE(get(server.url("/first")).ok());
  HttpResult second = get(server.url("/second"));
  ASSERT_TRUE(second.ok()) << second.error->message;
  EXPECT_EQ(textOf(second.response.body), "got /second");
  // One connection for each request, and the server has a record of each target once: the dead
  // connection cost the caller neither an error nor a repeat.
  EXPECT_EQ(server.acceptedConnections(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTest, ManyRequestsAtOnce) {
  LocalHttpServer server(okHandler);
  constexpr int kRequests = 200;
  // Counted apart from successes, so the loop below ends when all calls are over, even if some of
  // them failed.
  int done = 0;
  int succeeded = 0;
  for (int i = 0; i < kRequests; ++i) {
    std::string target = "/many/" + std::to_string(i);
    // Only queues the call: nothing runs until the loop below turns the context, so all 200 are
    // started before the first makes progress.
    asio::co_spawn(
        io_, client_.Do(HttpRequest{"GET", server.url(target), {}, {}, {}}),
        [&, target](std::exception_ptr error, HttpResult result) {
          ++done;
          // The body must name this call's own target, so answers swapped between connections do
          // not count as successes.
          if (!error && result.ok() && textOf(result.response.body) == "got GET " + target)
            ++succeeded;
        });
  }
  while (done < kRequests && io_.run_one_for(20s) > 0) {
  }
  EXPECT_EQ(done, kRequests);
  EXPECT_EQ(succeeded, kRequests);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kRequests));
}

// A streamed body, read piece by piece: byte for byte whatever the pieces
// are, a large piece read on its own holds little more room than its bytes,
// and the connection serves the next request once the body is read.
TEST_F(HttpClientTest, StreamedBodyPiecesAreWholeAndHoldNoSpareRoom) {
  std::string expected;
  std::vector<LocalHttpResponse::Part> parts;
  // Pairs of a pause in milliseconds and a size, 173105 bytes in all: small parts, one far larger
  // than a single read asks for, and a tiny last one.
  for (const auto& [pause, size] : std::vector<std::pair<int, std::size_t>>{
           {0, 3000}, {30, 100}, {30, 150000}, {30, 20000}, {30, 5}}) {
    std::string bytes(size, '\0');
    // A byte's value follows from its place in the whole body, which is why `expected` may grow
    // only after this loop. 251 shares no factor with power-of-two buffer sizes, so a block lost
    // or repeated by such a buffer shifts the pattern and shows.
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>((expected.size() + i) % 251);
    expected += bytes;
    parts.push_back({std::chrono::milliseconds(pause), bytes});
  }
  LocalHttpServer server([&](const RecordedRequest& request) {
    LocalHttpResponse response;
    if (request.target == "/next") {
      response.body = "next";
      return response;
    }
    // Framed by its length, or each part a chunk.
    if (request.target == "/chunked") {
      response.chunked = true;
    } else {
      // Gives the full length up front, since the parts go out one after another with pauses
      // between them.
      response.headers = {{"Content-Length", std::to_string(expected.size())}};
    }
    response.parts = parts;
    return response;
  });

  for (const char* target : {"/body", "/chunked"}) {
    SCOPED_TRACE(target);
    std::string got;
    std::size_t ownedPieces = 0;
    std::vector<std::pair<std::size_t, std::size_t>> roomOfOwned;  // size, capacity
    auto streamAll = [&]() -> asio::awaitable<HttpResult> {
      // Named first: GCC 12 mishandles temporaries in a co_await's arguments.
      HttpRequest request{"GET", server.url(target), {}, {}, {}};
      HttpOptions options;
      // The bound of 1024 is far below the body's size, so the body has to come in pieces. If it
      // were handed over whole, no owned piece would be counted and the check below would fail.
      StreamedResult streamed =
          co_await client_.Stream(std::move(request), std::move(options), 1024);
      if (!streamed.head.ok() || !streamed.body) co_return std::move(streamed.head);
      for (;;) {
        ResponseBody::Piece piece = co_await streamed.body->read(64 * 1024, 5s);
        if (piece.failure) {
          streamed.head.error = HttpError{HttpStage::kBody, *piece.failure};
          break;
        }
        if (piece.end) break;
        got.append(reinterpret_cast<const char*>(piece.data.data()), piece.data.size());
        // An owned piece brings its own buffer, and `data` must cover that buffer exactly, with no
        // offset and no bytes left over.
        if (!piece.owned.empty()) {
          ++ownedPieces;
          EXPECT_EQ(piece.data.data(), piece.owned.data());
          EXPECT_EQ(piece.data.size(), piece.owned.size());
          roomOfOwned.emplace_back(piece.owned.size(), piece.owned.capacity());
        }
      }
      co_return std::move(streamed.head);
    };
    HttpResult result = run(streamAll());
    ASSERT_TRUE(result.ok()) << result.error->message;
    EXPECT_EQ(got.size(), expected.size());
    // Compared as a bool, so a mismatch does not print both bodies in full.
    EXPECT_TRUE(got == expected);
    // Without at least one owned piece the loop that follows would check nothing and still pass.
    EXPECT_GT(ownedPieces, 0u);
    // A piece of 20000 bytes, for instance, may hold room for 80000 at most. A full-size read
    // buffer kept for a few bytes would go over.
    for (const auto& [size, capacity] : roomOfOwned) EXPECT_LE(capacity, 4 * size);
  }

  HttpResult next = get(server.url("/next"));
  ASSERT_TRUE(next.ok()) << next.error->message;
  EXPECT_EQ(textOf(next.response.body), "next");
  // Both streamed bodies and this last request shared one connection, so each stream was read past
  // its framing, the last chunk's end included.
  EXPECT_EQ(server.acceptedConnections(), 1u);
}

// Read whole, handed over piece by piece, or whole because it was all in
// with the head: each way takes the same chunked bodies and refuses the same
// malformed ones, with the same reason.
TEST_F(HttpClientTest, ChunkedBodiesAreReadAlikeEveryWay) {
  struct Case {
    std::string name;
    std::string chunks;
    std::string body;   // when whole
    // An empty text means the body must be taken; otherwise it is the exact message, the same for
    // all three ways of reading.
    std::string error;  // when refused
  };
  // In the first row "0005" is 5 and "00B" is 11, the length of " world!!!!!", so the two chunks
  // join to "hello world!!!!!". The others each break one rule of the framing.
  const std::vector<Case> cases = {
      {"extensions, trailers, upper hex and leading zeros",
       "0005;a=b\r\nhello\r\n00B\r\n world!!!!!\r\n0\r\nX-Sum: 1\r\n\r\n", "hello world!!!!!", ""},
      {"a byte other than CR before the data's LF", "5\r\nhelloX\n0\r\n\r\n", "",
       "malformed chunked encoding: no CRLF after chunk data"},
      {"a blank before the size", " 5\r\nhello\r\n0\r\n\r\n", "",
       "malformed chunked encoding: no chunk size"},
      {"a trailer line that is no field", "5\r\nhello\r\n0\r\ngarbage\r\n\r\n", "",
       "malformed chunked encoding: invalid trailer field"},
      {"a size line past its bound, all in one read",
       "5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n", "",
       "malformed chunked encoding: chunk size line too long"},
  };
  LocalHttpServer server([&](const RecordedRequest& request) {
    LocalHttpResponse response;
    // The target is the row's number, so "/3" is answered with the chunks of cases[3].
    const std::size_t index = std::stoul(request.target.substr(1));
    // Written raw, so the malformed framing reaches the client as it stands in the table.
    response.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + cases[index].chunks;
    return response;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string url = server.url("/" + std::to_string(i));
    // Three requests for each row. A bound of 1 byte makes Stream hand the body over in pieces,
    // and one of 1 MiB lets it return a body that came in with the head already whole.
    const std::pair<const char*, HttpResult> ways[] = {
        {"read whole", get(url)},
        {"in pieces", stream(url, 1)},
        {"whole early", stream(url, 1 << 20)},
    };
    for (const auto& [way, result] : ways) {
      SCOPED_TRACE(c.name + ", " + way);
      // Holds for the refused rows as well: the head was fine, and the fault lies in the body.
      EXPECT_EQ(result.response.status, 200);
      if (c.error.empty()) {
        EXPECT_TRUE(result.ok()) << result.error->message;
        EXPECT_EQ(textOf(result.response.body), c.body);
      } else if (result.ok()) {
        // Handled on its own because a result that is ok() has no error to read; the text taken by
        // mistake is shown instead.
        ADD_FAILURE() << "taken, as \"" << textOf(result.response.body) << "\"";
      } else {
        EXPECT_EQ(result.error->stage, HttpStage::kBody);
        EXPECT_EQ(result.error->message, c.error);
      }
    }
  }
}

}  // namespace
}  // namespace brivvo::local
