// The service's bounds under hostile or careless peers, against the real
// brivvo-server: a link that stops reading, responses and messages over
// their limits, the service-wide budget of bodies, the caps per key, per
// tunnel and per address, guessing secrets, plain HTTP on a TLS listener.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"
#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "scripted_client.h"
#include "support/local_http_server.h"
#include "support/tls_cert.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The link still carries requests: the next one reaches the client and its
// answer the visitor.
void expectAnsweredThrough(ScriptedClient& client, const std::string& url,
                           const std::string& path) {
  auto visitor = startCurl(url + path);
  auto request = decodeRequest(client.nextFrame());
  EXPECT_EQ(request.path, path);
  client.respond(request.requestId, 200, {}, "for " + path);
  auto result = visitor->wait(20s);
  EXPECT_EQ(statusOf(result), 200);
  EXPECT_EQ(bodyOf(result), "for " + path);
}

// A file of `size` bytes for curl to upload.
std::string bodyFile(const TempDir& dir, std::size_t size) {
  const std::string path = dir / ("body-" + std::to_string(size));
  std::ofstream(path, std::ios::binary) << std::string(size, 'u');
  return path;
}

TEST(Limits, ALinkThatStopsReadingGets503AndTimedOutRequestsAreTakenBack) {
  ServiceProcess service({"--request-timeout", "4s", "--link-backlog", "30MiB"});
  ScriptedClient client(service.address());
  const std::string url = client.registerDefault();
  TempDir dir;

  // The client reads nothing: A's frame fills the socket and stays in the
  // service's writer, which the metrics show.
  auto a = startCurl(url + "/a", {"--data-binary", "@" + bodyFile(dir, 24u << 20)});
  static const std::regex kBacklog(R"(brivvo_link_backlog_bytes (\d+))");
  std::uint64_t backlog = 0;
  for (int i = 0; i < 200 && backlog < (16u << 20); ++i) {
    std::this_thread::sleep_for(25ms);
    std::smatch match;
    const std::string metrics = bodyOf(curl("http://" + service.domain() + "/metrics"));
    if (std::regex_search(metrics, match, kBacklog)) backlog = std::stoull(match[1]);
  }
  ASSERT_GE(backlog, 16u << 20) << "request A never reached the link's queue";
  // B waits behind it and times out; C would take the backlog past its bound.
  auto b = startCurl(url + "/b");
  auto c = curl(url + "/c", {"-i", "--data-binary", "@" + bodyFile(dir, 8u << 20)});
  EXPECT_EQ(statusOf(c), 503);
  EXPECT_THAT(c.out, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_EQ(statusOf(b->wait(20s)), 504);
  EXPECT_EQ(statusOf(a->wait(20s)), 504);

  // The client reads again: A arrives (it was on its way), B never does.
  auto frameA = decodeRequest(client.nextFrame(20s));
  EXPECT_EQ(frameA.path, "/a");
  client.respond(frameA.requestId, 200, {}, "too late for a");
  expectAnsweredThrough(client, url, "/d");
}

TEST(Limits, AResponseOverTheLimitCostsOnlyItsRequest) {
  ServiceProcess service({"--max-response", "1MiB", "--max-body", "1MiB"});
  ScriptedClient client(service.address());
  const std::string url = client.registerDefault();
  // The limits are announced to clients that know them.
  EXPECT_THAT(client.reply(), HasSubstr("\"response_limit\":1048576"));
  EXPECT_THAT(client.reply(),
              HasSubstr("\"request_limit\":" + std::to_string((1u << 20) + 2 * 65536 + 4096)));

  auto big = startCurl(url + "/big");
  auto frame = decodeRequest(client.nextFrame());
  client.respond(frame.requestId, 200, {}, std::string(2u << 20, 'r'));
  EXPECT_EQ(statusOf(big->wait(20s)), 502);

  // The link stays: the next request goes through it.
  expectAnsweredThrough(client, url, "/next");
  EXPECT_THAT(service.log(), HasSubstr("dropped a message over the limit of 1048576 bytes"));
}

// What the tunnel's dashboard keeps of one exchange.
std::string recordedExchange(const ServiceProcess& service, const std::string& projectId,
                             int exchangeId) {
  return bodyOf(curl("http://" + service.domain() + "/dashboard/exchange?token=" + projectId +
                     "&id=" + std::to_string(exchangeId)));
}

// A response head past the service's bound is refused before it is read: its
// request gets 502 with the reason on the dashboard, and its link, like
// another tunnel asked meanwhile, goes on. A streamed head is bounded by
// nothing else (its length field has 32 bits); a whole response frame's head
// by its 16-bit length, which still holds many more lines than the bound.
TEST(Limits, AResponseHeadPastTheBoundIsRefusedUnreadAndCostsOnlyItsRequest) {
  ServiceProcess service;
  ScriptedClient streamed(service.address());
  const std::string streamedUrl = streamed.registerDefault();
  EXPECT_THAT(streamed.reply(), HasSubstr(R"("response_head":{"bytes":262144,"lines":1000})"));
  streamed.takeUpStreaming();
  ScriptedClient whole(service.address());
  const std::string wholeUrl = whole.registerDefault();

  auto big = startCurl(streamedUrl + "/big");
  const std::uint64_t bigId = decodeRequest(streamed.nextFrame()).requestId;
  auto meanwhile = startCurl(wholeUrl + "/meanwhile");
  const std::uint64_t meanwhileId = decodeRequest(whole.nextFrame()).requestId;
  // 300,000 lines in 2.4 MB, far under --max-response.
  const protocol::HeaderMap lines{{"X-Line", protocol::HeaderValues(300000, "line")}};
  const std::size_t blockBytes = protocol::writeHeaderMap(lines).size();
  streamed.send(*protocol::encodeResponseHeadFrame(bigId, 200, lines));
  streamed.send(protocol::encodeBodyDataFrame(bigId, protocol::asBytes("body")));
  streamed.send(protocol::encodeBodyEndFrame(bigId));
  whole.respond(meanwhileId, 200, {}, "meanwhile");

  EXPECT_EQ(statusOf(big->wait(20s)), 502);
  auto answered = meanwhile->wait(20s);
  EXPECT_EQ(statusOf(answered), 200);
  EXPECT_EQ(bodyOf(answered), "meanwhile");
  // The client is told to stop the exchange; the link serves on.
  const Frame cancel = streamed.nextFrame();
  EXPECT_EQ(cancel.type, protocol::kFrameCancel);
  EXPECT_EQ(protocol::decodeCancelPayload(cancel.payload), bigId);
  expectAnsweredThrough(streamed, streamedUrl, "/after");
  EXPECT_THAT(recordedExchange(service, streamed.projectId(), 1),
              HasSubstr("the response head is larger than the service accepts (" +
                        std::to_string(blockBytes) + " bytes of headers, at most 262144)"));

  // A whole response: exactly the lines of the bound pass, one more does not.
  for (std::size_t count : {1000u, 1001u}) {
    auto visitor = startCurl(wholeUrl + "/lines");
    auto request = decodeRequest(whole.nextFrame());
    whole.respond(request.requestId, 200, {{"X-Line", protocol::HeaderValues(count, "line")}},
                  "lines");
    EXPECT_EQ(statusOf(visitor->wait(20s)), count == 1000 ? 200 : 502) << count;
  }
  EXPECT_THAT(recordedExchange(service, whole.projectId(), 3),
              HasSubstr("the response head is larger than the service accepts (more than 1000 "
                        "header lines)"));
  expectAnsweredThrough(whole, wholeUrl, "/after");
}

// The real client knows the bound from the reply: a local response past it
// is answered 502 by the client itself, in its place, and says why.
TEST(Limits, TheClientRefusesAResponseHeadPastTheAnnouncedBound) {
  testing::LocalHttpServer local([](const testing::RecordedRequest& request) {
    testing::LocalHttpResponse response;
    response.status = 200;
    response.body = "ok";
    if (request.target == "/many") {
      for (int i = 0; i < 1001; ++i) response.headers.emplace_back("X-Line", "line");
    }
    return response;
  });
  ServiceProcess service;
  ClientProcess client(service, local.port());
  EXPECT_EQ(statusOf(curl(client.url() + "/many")), 502);
  EXPECT_EQ(bodyOf(curl(client.url() + "/few")), "ok");
  EXPECT_THAT(recordedExchange(service, client.projectId(), 1),
              HasSubstr("the response head is larger than the tunnel service accepts ("));
  EXPECT_THAT(service.log(), Not(HasSubstr("refused a response head")));
}

TEST(Limits, BodiesPastTheServiceWideBudgetGet503) {
  ServiceProcess service({"--max-in-flight", "4MiB", "--request-timeout", "10s"});
  ScriptedClient client(service.address());
  const std::string url = client.registerDefault();
  TempDir dir;
  const std::string threeMiB = bodyFile(dir, 3u << 20);

  auto first = startCurl(url + "/first", {"--data-binary", "@" + threeMiB});
  auto firstFrame = decodeRequest(client.nextFrame());
  // Held until answered: a second body of either framing does not fit.
  for (const std::vector<std::string>& framing :
       {std::vector<std::string>{}, std::vector<std::string>{"-H", "Transfer-Encoding: chunked"}}) {
    std::vector<std::string> args = framing;
    args.insert(args.end(), {"-i", "--data-binary", "@" + threeMiB});
    auto refused = curl(url + "/second", args);
    EXPECT_EQ(statusOf(refused), 503);
    EXPECT_THAT(refused.out, HasSubstr("Retry-After: 1\r\n"));
  }
  client.respond(firstFrame.requestId, 200, {}, "first");
  EXPECT_EQ(statusOf(first->wait(20s)), 200);

  // Answered and written: the budget is free again.
  auto third = startCurl(url + "/third", {"--data-binary", "@" + threeMiB});
  auto thirdFrame = decodeRequest(client.nextFrame());
  EXPECT_EQ(thirdFrame.path, "/third");
  client.respond(thirdFrame.requestId, 200, {}, "third");
  EXPECT_EQ(statusOf(third->wait(20s)), 200);
}

// Answers count against the same budget, before they are read: a client that
// answers visitors who read nothing with large whole responses makes the
// service hold no more than the budget. The answers past it are dropped as
// they arrive, their visitors told 503, and so is every new request while
// the budget is spent.
TEST(Limits, AnswersToVisitorsThatReadNothingStayWithinTheBudget) {
  // Room for two answers, and a little more: a whole response counts its
  // frame beside its body.
  ServiceProcess service({"--max-in-flight", "40MiB", "--request-timeout", "30s"});
  ScriptedClient client(service.address());
  const std::string url = client.registerDefault();
  const std::uint64_t before = residentBytes(service.process().pid());
  constexpr int kVisitors = 16;
  constexpr std::size_t kAnswer = 16u << 20;
  std::vector<int> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    const int fd = connectTo(service.port());
    ASSERT_GE(fd, 0);
    // Reading nothing: the kernel takes far less than an answer.
    const std::string request =
        "GET /v" + std::to_string(i) + " HTTP/1.1\r\nHost: " + hostOf(url) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    visitors.push_back(fd);
  }
  const std::string answer(kAnswer, 'a');
  for (int i = 0; i < kVisitors; ++i) {
    auto frame = decodeRequest(client.nextFrame());
    client.respond(frame.requestId, 200, {}, answer);
  }
  // The budget is spent on the two being written: a later request still
  // reaches the client, and its answer finds no room either.
  auto later = startCurl(url + "/later", {"-i"});
  auto laterFrame = decodeRequest(client.nextFrame());
  client.respond(laterFrame.requestId, 200, {}, answer);
  const ProcessResult refused = later->wait(20s);
  EXPECT_EQ(statusOf(refused), 503);
  EXPECT_THAT(refused.out, HasSubstr("Retry-After: 1\r\n"));
  const std::uint64_t peak = residentBytes(service.process().pid());
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak, before + (96u << 20)) << "before " << before << ", then " << peak;
#else
  (void)before, (void)peak;  // the sanitizer's allocator keeps what is freed
#endif

  // What each visitor got, once it reads: the two answers the budget held,
  // whole, and 503 for the rest.
  int whole = 0, busy = 0;
  for (int fd : visitors) {
    std::string got;
    char buffer[64 * 1024];
    while (got.size() < 64 || got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got.starts_with("HTTP/1.1 200")) {
      std::uint64_t body = got.size() - (got.find("\r\n\r\n") + 4);
      for (ssize_t n; body < kAnswer && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        body += static_cast<std::uint64_t>(n);
      }
      whole += body == kAnswer;
    } else if (got.starts_with("HTTP/1.1 503")) {
      ++busy;
    } else {
      ADD_FAILURE() << "a visitor got " << got.substr(0, 64);
    }
    ::close(fd);
  }
  EXPECT_EQ(whole, 2);
  EXPECT_EQ(busy, kVisitors - 2);
  // Written, the answers give the budget back.
  expectAnsweredThrough(client, url, "/after");
}

TEST(Limits, PublicWebSocketMessagesAreBoundedAndTheirMemoryGivenBack) {
  ServiceProcess service({"--max-ws-message", "40MiB"});
  ScriptedClient client(service.address());
  const std::string url = client.registerDefault();
  const std::string wsUrl = "ws://" + hostOf(url) + "/ws";

  // Over the limit: the socket is closed with 1009, the tunnel goes on.
  auto over = startPython({"client", wsUrl, "size:" + std::to_string(41u << 20), "wait-close"});
  ASSERT_EQ(client.nextFrame().type, protocol::kFrameWSConnect);
  auto overResult = over->wait(30s);
  EXPECT_THAT(overResult.out, HasSubstr("received 1009")) << overResult.out;

  // Eight sockets send 30 MiB each, then idle: once the messages are handed
  // on, the service gives their memory back.
  std::vector<std::unique_ptr<Subprocess>> senders;
  for (int i = 0; i < 8; ++i) {
    senders.push_back(
        startPython({"client", wsUrl, "size:" + std::to_string(30u << 20), "sleep:20"}));
  }
  int messages = 0;
  while (messages < 8) {
    Frame frame = client.nextFrame(30s);
    if (frame.type == protocol::kFrameWSData) ++messages;
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#else
  std::uint64_t resident = 0;
  for (int i = 0; i < 50; ++i) {
    resident = residentBytes(service.process().pid());
    if (resident < (100u << 20)) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(resident, 100u << 20) << "8 idle sockets after 240 MiB of messages";
#endif
}

TEST(Limits, CapsPerKeyPerTunnelAndPerAddress) {
  const std::uint16_t firstPort = freeLoopbackPort();
  ServiceProcess service({"--max-tunnels-per-key", "2", "--max-tcp-ports-per-key", "1",
                          "--max-streams", "2", "--max-connections-per-address", "40",
                          "--keep-offline", "10m", "--tcp-ports",
                          std::to_string(firstPort) + "-" + std::to_string(firstPort + 5)});
  // Tunnels per address (no API keys here): a third is refused while two
  // are live...
  auto first = std::make_unique<ScriptedClient>(service.address());
  first->registerDefault(R"("tcp":"true",)");
  ScriptedClient second(service.address());
  const std::string url = second.registerDefault();
  {
    ScriptedClient third(service.address());
    EXPECT_EQ(third.registerWith(registrationJson("", freshProjectId())), std::nullopt);
  }
  EXPECT_THAT(service.log(), HasSubstr("too many tunnels for this API key or address (at most 2)"));
  // ...and takes the place of one that went offline.
  first->close();
  first.reset();
  std::this_thread::sleep_for(300ms);
  ScriptedClient fourth(service.address());
  EXPECT_NO_THROW(fourth.registerDefault(R"("tcp":"true",)"));

  // Streams per tunnel: a third public WebSocket gets 503.
  const std::string wsUrl = "ws://" + hostOf(url) + "/ws";
  auto ws1 = startPython({"client", wsUrl, "sleep:10"});
  auto ws2 = startPython({"client", wsUrl, "sleep:10"});
  (void)second.nextFrame();
  (void)second.nextFrame();
  auto ws3 = startPython({"client", wsUrl});
  EXPECT_THAT(ws3->wait(20s).out, HasSubstr("503"));

  // Connections per address: beyond 40 open ones, a new one is closed at
  // once.
  std::vector<int> open;
  for (int i = 0; i < 38; ++i) open.push_back(connectTo(service.port()));
  int beyond = connectTo(service.port());
  ASSERT_GE(beyond, 0);
  char byte = 0;
  EXPECT_EQ(::recv(beyond, &byte, 1, 0), 0);  // closed, not left to wait
  ::close(beyond);
  for (int fd : open) ::close(fd);
}

TEST(Limits, WrongSecretsFromOneAddressAreThrottled) {
  TempDir dir;
  const std::string keys = dir / "keys";
  std::ofstream(keys) << "right-key-0123456789\n";
  ServiceProcess service({"--api-keys", keys, "--guesses-per-minute", "3"});
  ScriptedClient client(service.address());
  const std::string url = client.registerDefault(R"("api_key":"right-key-0123456789",)");
  const std::string base = "http://" + service.domain();

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statusOf(curl(base + "/dashboard?token=wrong-" + std::to_string(i))), 404);
  }
  // Out of attempts: every token waits, and so do keys, right or wrong.
  auto blocked = curl(base + "/dashboard/events?token=" + std::string(kProject), {"-i"});
  EXPECT_EQ(statusOf(blocked), 429);
  EXPECT_THAT(blocked.out, HasSubstr("Retry-After: "));
  EXPECT_EQ(statusOf(curl(base + "/account", {"--data", "api_key=right-key-0123456789"})), 429);
  ScriptedClient late(service.address());
  EXPECT_EQ(
      late.registerWith(registrationJson(R"("api_key":"right-key-0123456789",)", freshProjectId())),
      std::nullopt);
  EXPECT_THAT(service.log(), HasSubstr("too many attempts with a wrong API key"));
  // The tunnel itself is not affected.
  auto public_ = startCurl(url + "/still");
  EXPECT_EQ(decodeRequest(client.nextFrame()).path, "/still");
}

TEST(Limits, PlainHttpOnATlsListenerIsSentToHttps) {
  const auto& certificate = testing::testCertificate();
  ServiceProcess service({"--tls-cert", certificate.certFile, "--tls-key", certificate.keyFile});
  ScriptedClient client(service.address(), certificate.certFile);
  const std::string url = client.registerDefault();
  const std::string plain = "http://" + hostOf(url) + "/page?q=1";
  auto redirected = curl(plain, {"-i"});
  EXPECT_EQ(statusOf(redirected), 308);
  EXPECT_THAT(redirected.out, HasSubstr("Location: https://" + hostOf(url) + "/page?q=1\r\n"));
  EXPECT_EQ(statusOf(curl("http://" + service.domain() + "/account")), 308);
  // Health checks stay plain.
  EXPECT_EQ(bodyOf(curl("http://" + service.domain() + "/healthz")), "ok\n");

  ServiceProcess both(
      {"--tls-cert", certificate.certFile, "--tls-key", certificate.keyFile, "--plain-http"});
  ScriptedClient bothClient(both.address(), certificate.certFile);
  const std::string bothUrl = bothClient.registerDefault();
  auto served = startCurl("http://" + hostOf(bothUrl) + "/plain");
  auto frame = decodeRequest(bothClient.nextFrame());
  EXPECT_EQ(frame.path, "/plain");
  bothClient.respond(frame.requestId, 200, {}, "in the clear");
  EXPECT_EQ(statusOf(served->wait(20s)), 200);
}

}  // namespace
}  // namespace brivvo::servertest
