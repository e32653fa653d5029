// The real brivvo-server against a scripted tunnel client: the test plays the
// client frame by frame (registration, answers in and out of order, stream
// frames, junk), and real public clients (curl, a raw socket, python3-
// websockets) stand on the public side.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"
#include "net/websocket.h"
#include "protocol/json_writer.h"
#include "protocol/payloads.h"
#include "scripted_client.h"
#include "support/fake_tunnel_service.h"
#include "support/tls_cert.h"

namespace brivvo::servertest {
namespace {

using protocol::Bytes;
using protocol::ByteView;
using ::testing::HasSubstr;
using ::testing::Not;

// No client registers in this test, so every answer comes from the service itself: its own pages,
// the refusals by host, and the errors raised while a request head is still being read.
TEST(ServiceRouting, PagesUnknownHostsAndBadRequests) {
  ServiceProcess service;
  auto health = curl("http://" + service.domain() + "/healthz");
  EXPECT_EQ(statusOf(health), 200);
  EXPECT_EQ(bodyOf(health), "ok\n");
  EXPECT_EQ(statusOf(curl("http://" + service.domain() + "/")), 200);
  EXPECT_EQ(statusOf(curl("http://" + service.domain() + "/nope")), 404);

  // The name is well formed under the service's domain but has no link behind it, and the page
  // repeats it so the visitor can see which host was looked up.
  auto noTunnel = curl("http://ghost.localhost:" + std::to_string(service.port()) + "/");
  EXPECT_EQ(statusOf(noTunnel), 404);
  EXPECT_THAT(bodyOf(noTunnel), HasSubstr("no tunnel at ghost.localhost"));
  // The connection goes to the service's real address while the Host header says something else,
  // so the 404 shows that routing goes by Host and not by the address that was dialed.
  auto stranger = curl("http://" + service.address() + "/", {"-H", "Host: example.com"});
  EXPECT_EQ(statusOf(stranger), 404);
  EXPECT_THAT(bodyOf(stranger), HasSubstr("example.com"));
  // Health checks may name the service by its address.
  EXPECT_EQ(bodyOf(curl("http://" + service.address() + "/healthz")), "ok\n");

  // This is the path where clients open their links. A plain GET carries no WebSocket upgrade,
  // hence 426 and not 404.
  EXPECT_EQ(statusOf(curl("http://" + service.domain() + "/ws/tunnel")), 426);
  // HTTP/1.1 requires a Host header, and without one there is nothing to route by.
  EXPECT_THAT(rawExchange(service.port(), "GET / HTTP/1.1\r\n\r\n"),
              HasSubstr("HTTP/1.1 400 Bad Request"));
  EXPECT_THAT(rawExchange(service.port(), "NOT-HTTP\r\n\r\n"), HasSubstr("HTTP/1.1 400"));
  std::string hugeHeader =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_THAT(rawExchange(service.port(), hugeHeader), HasSubstr("HTTP/1.1 431"));
  // These 300 lines come to only about 3.2 kB, far less than the 70000 bytes above, so this case
  // probes the number of header lines and not their size.
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 300; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_THAT(rawExchange(service.port(), manyHeaders + "\r\n"), HasSubstr("HTTP/1.1 431"));
}

TEST(ServiceRouting, HeaderReadIsTimeLimited) {
  // The limit is far below both the 10s handed to rawExchange and the 5s checked at the end, which
  // leaves room for a slow machine.
  ServiceProcess service({"--header-timeout", "300ms"});
  auto started = std::chrono::steady_clock::now();
  // Half a request line, then silence: the service gives up on it.
  std::string answer = rawExchange(service.port(), "GET / HT", 10s);
  EXPECT_EQ(answer, "");
  // The empty answer alone does not show who gave up. The elapsed time does: under 5s it was the
  // service's 300ms limit, not the 10s given to rawExchange.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Each refusal must look the same to the client, a link that ends without a reply, while the
// reason goes to the log. The log in turn must not repeat the keys or the project ID.
TEST(ServiceRegistration, RefusalsCloseTheLinkAndLogNoSecrets) {
  TempDir dir;
  {
    // The inner block destroys the stream, which flushes and closes the file before the service is
    // started with it.
    std::ofstream keys(dir / "keys");
    // The key accepted further down is on the last line, so a reader that stopped at the comment
    // line or after the first key would fail the test.
    keys << "# keys\nsecret-key-one\nsecret-key-two\n";
  }
  ServiceProcess service({"--api-keys", dir / "keys"});
  struct Case {
    std::string json;
    // Text the service's log must contain for this refusal; it also labels the case when an
    // expectation fails.
    std::string logged;
  };
  // The cases fail at successive checks. The second one carries no API key either, yet expects the
  // project_id message, so the form of the ID is judged before the key.
  const Case cases[] = {
      {"not json", "not valid JSON"},
      {R"({"local_port":"1","project_id":"nope"})", "project_id is not in token form"},
      {registrationJson(), "needs an API key"},
      {registrationJson(R"("api_key":"secret-key-three",)"), "API key not accepted"},
  };
  for (const auto& c : cases) {
    // A refusal ends the link, so each case needs a client of its own.
    ScriptedClient client(service.address());
    EXPECT_EQ(client.registerWith(c.json), std::nullopt) << c.logged;
  }
  ScriptedClient accepted(service.address());
  // The extra text is spliced in front of local_port inside the JSON object, so it has to end with
  // a comma.
  std::string url = accepted.registerDefault(R"("api_key":"secret-key-two",)");
  // MatchesRegex has to match the whole string: a name of ten characters, a letter first and then
  // nine letters or digits, with no path after the port.
  EXPECT_THAT(url, ::testing::MatchesRegex("http://[a-z][a-z0-9]{9}\\.localhost:[0-9]+"));
  EXPECT_THAT(url, HasSubstr(service.domain()));
  // The reply announces resuming with a fresh secret and the message
  // limits; the URL as before.
  EXPECT_THAT(
      accepted.reply(),
      ::testing::MatchesRegex(
          R"(\{"extensions":\{"access":\["allow_ip","basic_auth","deny_ip"\],"names":1,"pools":1,"proxy_protocol":1,)"
          R"("request_limit":[0-9]+,"resume":"[0-9a-f]{64}",)"
          R"("response_head":\{"bytes":262144,"lines":1000\},"response_limit":[0-9]+,"streaming":\{"max_frame":65536,"version":1,"window":262144\},)"
          R"("ws_handshake":10000\},"url":")" +
          url + R"("\})"));

  std::string log = service.log();
  for (const auto& c : cases) EXPECT_THAT(log, HasSubstr(c.logged));
  // The common prefix covers both keys in the file as well as the refused secret-key-three.
  EXPECT_THAT(log, Not(HasSubstr("secret-key")));
  // kProject went over the link in the last two refused cases, where registrationJson was called
  // with its default ID.
  EXPECT_THAT(log, Not(HasSubstr(std::string(kProject))));
}

TEST(ServiceForwarding, RequestFrameAndResponse) {
  ServiceProcess service;
  ScriptedClient client(service.address());
  std::string url = client.registerDefault();

  // startCurl returns while curl is still running. The answer is sent further down by this same
  // thread, so a blocking curl() here would wait for a response that could not come.
  auto public_ =
      startCurl(url + "/submit?q=1", {"-i", "-X", "POST", "-H", "Transfer-Encoding: chunked", "-H",
                                      "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1", "-H",
                                      "X-Forwarded-For: 10.1.2.3", "--data-binary", "hello body"});
  auto request = decodeRequest(client.nextFrame());
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/submit?q=1");
  EXPECT_EQ(request.body, "hello body");
  EXPECT_EQ(request.headers["Host"], protocol::HeaderValues{hostOf(url)});
  // The visitor's own value is kept and the address it connected from is appended, so the nearest
  // hop comes last.
  EXPECT_EQ(request.headers["X-Forwarded-For"], protocol::HeaderValues{"10.1.2.3, 127.0.0.1"});
  EXPECT_EQ(request.headers["X-Forwarded-Proto"], protocol::HeaderValues{"http"});
  EXPECT_EQ(request.headers["X-Forwarded-Host"], protocol::HeaderValues{hostOf(url)});
  EXPECT_EQ(request.headers["Via"], protocol::HeaderValues{"1.1 " + service.domain()});
  // These headers describe only the visitor's connection. X-Hop goes with them because the
  // Connection header names it, and the body's length is already given by the frame.
  for (const char* dropped : {"Transfer-Encoding", "Connection", "X-Hop", "Content-Length"}) {
    EXPECT_EQ(request.headers.count(dropped), 0u) << dropped;
  }

  // A cookie may name the tunnel's own host, and nothing else.
  const std::string host = hostOf(url).substr(0, hostOf(url).rfind(':'));
  // The answer carries framing headers that contradict its body on purpose: chunked, and a length
  // of 1 for eight bytes. The service has to replace them with its own.
  client.respond(request.requestId, 201,
                 {{"Content-Type", {"text/plain"}},
                  {"Set-Cookie", {"a=1", "b=2; Domain=" + host, "c=3; Domain=localhost; Path=/"}},
                  {"Transfer-Encoding", {"chunked"}},
                  {"Content-Length", {"1"}}},
                 "created!");
  auto result = public_->wait(20s);
  EXPECT_THAT(result.out, HasSubstr("HTTP/1.1 201 Created\r\n"));
  // The three cookies keep their order. The third one loses only its Domain attribute, which named
  // the parent domain shared by other tunnels; its value and Path remain.
  EXPECT_THAT(result.out, HasSubstr("Set-Cookie: a=1\r\nSet-Cookie: b=2; Domain=" + host +
                                    "\r\nSet-Cookie: c=3; Path=/\r\n"));
  // Eight is the size of "created!", so the length was counted from the body and not copied from
  // the client's 1.
  EXPECT_THAT(result.out, HasSubstr("Content-Length: 8\r\n"));
  EXPECT_THAT(result.out, Not(HasSubstr("chunked")));
  EXPECT_EQ(bodyOf(result).substr(bodyOf(result).size() - 8), "created!");
}

// An error frame carries text but no request ID, so the service can only charge it to the request
// that has waited longest.
TEST(ServiceForwarding, ErrorFrameAnswersTheOldestRequest) {
  ServiceProcess service;
  ScriptedClient client(service.address());
  std::string url = client.registerDefault();
  auto first = startCurl(url + "/a");
  // Taking the frame for /a before starting the second curl fixes the order. With both started at
  // once, either could be the oldest.
  auto a = decodeRequest(client.nextFrame());
  auto second = startCurl(url + "/b");
  auto b = decodeRequest(client.nextFrame());
  ASSERT_EQ(a.path, "/a");
  ASSERT_EQ(b.path, "/b");

  client.send(protocol::encodeErrorFrame("proxy request: connection refused"));
  // The error frame has settled /a, which makes /b the oldest request. Sent before the error
  // frame, this answer would be out of order and end the link, as the next test shows.
  client.respond(b.requestId, 200, {}, "for b");
  auto firstResult = first->wait(20s);
  EXPECT_EQ(statusOf(firstResult), 502);
  // Visitors see a plain text; the client's words (which name the local
  // server) are for the dashboard only.
  EXPECT_THAT(bodyOf(firstResult), HasSubstr("could not get an answer from its local server"));
  EXPECT_THAT(bodyOf(firstResult), Not(HasSubstr("connection refused")));
  auto secondResult = second->wait(20s);
  EXPECT_EQ(statusOf(secondResult), 200);
  EXPECT_EQ(bodyOf(secondResult), "for b");
}

TEST(ServiceForwarding, OutOfOrderAnswerEndsTheLinkAndFailsEveryRequest) {
  ServiceProcess service;
  ScriptedClient client(service.address());
  std::string url = client.registerDefault();
  auto first = startCurl(url + "/a");
  auto a = decodeRequest(client.nextFrame());
  auto second = startCurl(url + "/b");
  auto b = decodeRequest(client.nextFrame());

  // /a is still unanswered, so this answer skips the head of the queue.
  client.respond(b.requestId, 200, {}, "for b");
  // Both visitors get 502, even the one whose answer did arrive: after a break in the order no
  // answer on this link is passed on.
  for (auto* process : {first.get(), second.get()}) {
    auto result = process->wait(20s);
    EXPECT_EQ(statusOf(result), 502);
    EXPECT_THAT(bodyOf(result), Not(HasSubstr("for b")));
  }
  EXPECT_EQ(client.read(5s), std::nullopt);  // the link is closed
  EXPECT_THAT(service.log(), HasSubstr("protocol violation"));
  EXPECT_EQ(statusOf(curl(url + "/")), 404);  // the tunnel is gone
  (void)a;
}

TEST(ServiceForwarding, TimedOutRequestKeepsItsPlaceAndItsLateAnswerIsDropped) {
  ServiceProcess service({"--request-timeout", "400ms"});
  ScriptedClient client(service.address());
  std::string url = client.registerDefault();

  // A blocking curl() works here because the service itself answers, with 504 once the 400ms are
  // over.
  auto slow = curl(url + "/slow");  // nobody answers in time
  EXPECT_EQ(statusOf(slow), 504);
  // The frame was sent to the client before the timeout and has been waiting unread on the link.
  // It is read now for its request ID.
  auto slowFrame = decodeRequest(client.nextFrame());

  auto next = startCurl(url + "/next");
  auto nextFrame = decodeRequest(client.nextFrame());
  // Answers must come in the order of the requests, so the timed-out one still occupies the head
  // of the queue. Had its place been given up, this late answer would count as out of order and
  // end the link.
  client.respond(slowFrame.requestId, 200, {}, "late answer for /slow");
  // This has to follow the late answer, and it falls under the same 400ms limit, so nothing slow
  // belongs between starting /next and this line.
  client.respond(nextFrame.requestId, 200, {}, "answer for /next");
  auto result = next->wait(20s);
  EXPECT_EQ(statusOf(result), 200);
  EXPECT_EQ(bodyOf(result), "answer for /next");
}

TEST(ServiceForwarding, MalformedFramesAreDropped) {
  ServiceProcess service;
  ScriptedClient client(service.address());
  std::string url = client.registerDefault();
  auto public_ = startCurl(url + "/x");
  // A real request is kept open while the junk is sent, so that its answer can show whether the
  // link survived.
  auto request = decodeRequest(client.nextFrame());

  client.send(Bytes{0x01, 0x02});                                         // shorter than a header
  client.send(Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x09, 0x00});           // length past the end
  client.send(protocol::encodeFrame(0x02, Bytes{0, 0, 0, 0}));            // truncated response
  client.send(protocol::encodeFrame(0x7E, Bytes{1, 2, 3}));               // unknown type
  client.send(protocol::encodeFrame(protocol::kFrameRegister, Bytes{}));  // registering again
  // No stream 99 was ever opened on this link. Data or a close for an unknown stream is passed
  // over, since a stream may already have ended on the other side.
  client.send(protocol::encodeWSDataFrame(99, 1, protocol::asBytes("nobody")));
  client.send(protocol::encodeTCPCloseFrame(99));
  // This goes out last on the same link, so it can only succeed if none of the frames before it
  // ended the link or disturbed the queue of requests.
  client.respond(request.requestId, 200, {}, "still fine");
  auto result = public_->wait(20s);
  EXPECT_EQ(statusOf(result), 200);
  EXPECT_EQ(bodyOf(result), "still fine");
}

TEST(ServiceForwarding, LinkDropFailsOutstandingRequestsAtOnce) {
  // The long timeout rules out the other explanation: a failure within 5s must come from the lost
  // link, not from the request's own limit.
  ServiceProcess service({"--request-timeout", "60s"});
  ScriptedClient client(service.address());
  std::string url = client.registerDefault();
  auto public_ = startCurl(url + "/pending");
  (void)client.nextFrame();
  auto dropped = std::chrono::steady_clock::now();
  client.close();
  auto result = public_->wait(20s);
  EXPECT_EQ(statusOf(result), 502);
  EXPECT_THAT(bodyOf(result), HasSubstr("tunnel ended"));
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 5s);
}

TEST(ServiceForwarding, LoopingRequestGets508) {
  ServiceProcess service;
  ScriptedClient client(service.address());
  std::string url = client.registerDefault();
  // The value is what the service itself adds when it forwards a request, so finding it on arrival
  // means the request has been through here before.
  auto result = curl(url + "/", {"-H", "Via: 1.1 " + service.domain()});
  EXPECT_EQ(statusOf(result), 508);
  // No frame went to the client: the next one on the link is this request.
  auto public_ = startCurl(url + "/fine");
  EXPECT_EQ(decodeRequest(client.nextFrame()).path, "/fine");
}

TEST(ServiceForwarding, BodyLimitGives413) {
  ServiceProcess service({"--max-body", "1k"});
  ScriptedClient client(service.address());
  std::string url = client.registerDefault();
  std::string big(2000, 'x');
  // Here the length is declared up front, 2000 bytes against a limit of 1k. The chunked request
  // after it declares none, so its size only shows as the body is read.
  EXPECT_EQ(statusOf(curl(url + "/", {"--data-binary", big})), 413);
  EXPECT_EQ(statusOf(curl(url + "/", {"-H", "Transfer-Encoding: chunked", "--data-binary", big})),
            413);
  // Nothing reached the client; a small body still does.
  auto small = startCurl(url + "/small", {"--data-binary", "ok"});
  EXPECT_EQ(decodeRequest(client.nextFrame()).path, "/small");
}

TEST(ServiceStreams, TcpFramesBothWaysAndThePortIsFreed) {
  // The range holds a single port, so the tunnel can get no other, and the short --keep-offline
  // lets the hold on it run out within the test.
  ServiceProcess service(
      {"--tcp-ports", std::to_string(freeLoopbackPort()), "--keep-offline", "1s"});
  ScriptedClient client(service.address());
  client.registerDefault(R"("tcp":"true",)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(client.reply(), match, std::regex(R"("tcp_port":(\d+))")));
  // The match holds iterators into the searched string. They stay valid because reply() returns a
  // reference to the client's own member and not a temporary.
  auto tcpPort = static_cast<std::uint16_t>(std::stoi(match[1]));

  int public_ = connectTo(tcpPort);
  ASSERT_GE(public_, 0);
  Frame open = client.nextFrame();
  ASSERT_EQ(open.type, protocol::kFrameTCPConnect);
  // The service chooses the stream's ID and announces it here; data and close frames in both
  // directions carry it from then on.
  std::uint32_t streamId = *protocol::decodeTCPConnectPayload(open.payload);

  // 100000 bytes from the public side arrive in order, in frames of at most 32 KiB.
  std::string sent(100000, '\0');
  // The letters repeat every 26 bytes, and a full frame of 32768 bytes is 8 more than a multiple
  // of 26, so two full frames swapped would not compare equal.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE would
  // otherwise kill the whole test program.
  ASSERT_EQ(::send(public_, sent.data(), sent.size(), MSG_NOSIGNAL), 100000);
  std::string received;
  // The loop counts bytes and not frames, because how the stream is cut up is left to the service.
  // With at most 32768 bytes each, it takes at least four frames.
  while (received.size() < sent.size()) {
    Frame data = client.nextFrame();
    ASSERT_EQ(data.type, protocol::kFrameTCPData);
    auto payload = protocol::decodeTCPDataPayload(data.payload);
    ASSERT_EQ(payload->streamId, streamId);
    ASSERT_LE(payload->data.size(), 32768u);
    received.append(protocol::asText(payload->data));
  }
  EXPECT_EQ(received, sent);

  // The client's bytes reach the public side; its close ends the connection.
  client.send(protocol::encodeTCPDataFrame(streamId, protocol::asBytes("PONG")));
  // The close follows the data immediately, so the service has to deliver the bytes it still holds
  // before it ends the public connection.
  client.send(protocol::encodeTCPCloseFrame(streamId));
  std::string answer;
  char chunk[64];
  // Reads until recv returns 0 at the end of the stream, or fails. Leaving the loop is therefore
  // itself the sign that the close arrived.
  for (ssize_t n; (n = ::recv(public_, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, n);
  EXPECT_EQ(answer, "PONG");
  ::close(public_);

  // The public side's close reaches the client as a close frame.
  int second = connectTo(tcpPort);
  ASSERT_GE(second, 0);
  std::uint32_t secondId = *protocol::decodeTCPConnectPayload(client.nextFrame().payload);
  EXPECT_NE(secondId, streamId);
  ::close(second);
  Frame closed = client.nextFrame();
  EXPECT_EQ(closed.type, protocol::kFrameTCPClose);
  EXPECT_EQ(protocol::decodeTCPClosePayload(closed.payload), secondId);

  // The tunnel ends: its port is held for its client to come back, then
  // freed once the hold expires.
  client.close();
  EXPECT_TRUE(refusedWithin(tcpPort, 100, 50ms));
}

TEST(ServiceStreams, WebSocketFramesBothWaysAndClosesMapped) {
  ServiceProcess service;
  ScriptedClient client(service.address());
  std::string url = client.registerDefault();
  std::string wsUrl = "ws://" + hostOf(url) + "/chat?room=1";

  // The steps run in order, and each recv waits for an echo. The binary message is not sent until
  // the loop below has returned the text one.
  auto publicClient =
      startPython({"client", wsUrl, "text:hi", "recv", "binary:00ff10", "recv", "wait-close"});
  Frame open = client.nextFrame();
  ASSERT_EQ(open.type, protocol::kFrameWSConnect);
  auto connect = protocol::decodeWSConnectPayload(open.payload);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->path, "/chat?room=1");
  std::uint32_t streamId = connect->streamId;

  // The explicit length 3 is needed because the data starts with a zero byte, at which a plain C
  // string would end. The bytes are those of 00ff10 in the script.
  for (auto [kind, data] : {std::pair{protocol::kWSKindText, std::string("hi")},
                            std::pair{protocol::kWSKindBinary, std::string("\x00\xff\x10", 3)}}) {
    Frame message = client.nextFrame();
    ASSERT_EQ(message.type, protocol::kFrameWSData);
    auto payload = protocol::decodeWSDataPayload(message.payload);
    EXPECT_EQ(payload->streamId, streamId);
    EXPECT_EQ(payload->kind, kind);
    EXPECT_EQ(protocol::asText(payload->data), data);
    client.send(protocol::encodeWSDataFrame(streamId, kind, protocol::asBytes(data)));
  }
  // Code and reason are passed through to the visitor unchanged, unlike the text of an error frame
  // for an HTTP request, which is kept from visitors.
  client.send(protocol::encodeWSCloseFrame(streamId, 1011, "dial: connection refused"));
  auto result = publicClient->wait(20s);
  // Comparing the whole output also shows that each message kept its kind and that nothing extra
  // arrived between them.
  EXPECT_EQ(result.out,
            "connected\ntext hi\nbinary 00ff10\nclosed 1011 dial: connection refused\n");

  // The public client's close reaches the client as a close frame.
  auto closing = startPython({"client", wsUrl, "close:1000"});
  std::uint32_t secondId = protocol::decodeWSConnectPayload(client.nextFrame().payload)->streamId;
  Frame closed = client.nextFrame();
  EXPECT_EQ(closed.type, protocol::kFrameWSClose);
  EXPECT_EQ(protocol::decodeWSClosePayload(closed.payload), secondId);
  EXPECT_THAT(closing->wait(20s).out, HasSubstr("closed 1000"));
}

TEST(ServiceTls, HttpsAndWssOnTheSameListenerAsPlainHttp) {
  const auto& certificate = testing::testCertificate();
  ServiceProcess service({"--tls-cert", certificate.certFile, "--tls-key", certificate.keyFile});
  // Passing a CA file makes the client dial wss and trust the test certificate.
  ScriptedClient client(service.address(), certificate.certFile);
  std::string url = client.registerDefault();
  // Searching backwards from position 0 can only match at the very start, so this checks the URL's
  // scheme.
  ASSERT_EQ(url.rfind("https://", 0), 0u) << url;

  // With -k curl accepts the certificate unchecked, as it has not been told about the test's CA.
  auto public_ = startCurl(url + "/secure", {"-k"});
  auto request = decodeRequest(client.nextFrame());
  EXPECT_EQ(request.headers["X-Forwarded-Proto"], protocol::HeaderValues{"https"});
  client.respond(request.requestId, 200, {}, "over tls");
  auto result = public_->wait(20s);
  EXPECT_EQ(statusOf(result), 200);
  EXPECT_EQ(bodyOf(result), "over tls");

  EXPECT_EQ(bodyOf(curl("http://" + service.domain() + "/healthz")), "ok\n");
}

TEST(ServiceLifecycle, SigtermStopsPromptlyWithLinksAndConnectionsOpen) {
  // The vector type is spelled out because make_unique cannot deduce it from a braced list.
  auto service =
      std::make_unique<ServiceProcess>(std::vector<std::string>{"--stop-grace", "300ms"});
  ScriptedClient client(service->address());
  std::string url = client.registerDefault();
  auto public_ = startCurl(url + "/pending");
  (void)client.nextFrame();
  service->process().sendSignal(SIGTERM);
  // The request never gets its answer: the grace runs out, the link closes.
  auto stopped = service->process().wait(5s);
  // The process ended by itself within the 5s, and exit status 0 means it handled SIGTERM and was
  // not killed by it.
  EXPECT_FALSE(stopped.timedOut);
  EXPECT_EQ(stopped.exitStatus, 0);
  EXPECT_EQ(client.read(5s), std::nullopt);
}

TEST(ServiceLifecycle, SigtermLetsRequestsInFlightFinishThenClosesLinks) {
  ServiceProcess service;
  ScriptedClient client(service.address());
  std::string url = client.registerDefault();
  auto public_ = startCurl(url + "/pending");
  // The frame must be taken before the signal is sent. Only then is the request certain to be in
  // flight and not a new one that a stopping service may turn away.
  auto request = decodeRequest(client.nextFrame());
  service.process().sendSignal(SIGTERM);
  // Stopping: no new connection is taken.
  EXPECT_TRUE(refusedWithin(service.port(), 40, 25ms));
  // The answer still reaches the visitor within the grace.
  client.respond(request.requestId, 200, {}, "late but whole");
  // The visitor's connection was open before the signal, so it outlives the closed listener and
  // still gets its whole answer.
  auto result = public_->wait(5s);
  EXPECT_EQ(statusOf(result), 200);
  EXPECT_EQ(bodyOf(result), "late but whole");
  // Then the link gets its close frame and the service ends.
  EXPECT_EQ(client.read(5s), std::nullopt);
  // The grace is an upper limit and not a fixed wait: once the last request is answered and the
  // link closed, the service exits.
  auto stopped = service.process().wait(5s);
  EXPECT_FALSE(stopped.timedOut);
  EXPECT_EQ(stopped.exitStatus, 0);
}

}  // namespace
}  // namespace brivvo::servertest
