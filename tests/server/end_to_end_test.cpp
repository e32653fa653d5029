// End to end on loopback with real parts only: brivvo-server, brivvo tunnel,
// real local servers (the scriptable HTTP server, a python3-websockets echo
// server, redis-server) and real public clients (curl, a raw socket,
// python3-websockets, redis-cli).

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "support/local_http_server.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using ::testing::Not;
using testing::RecordedRequest;

LocalHttpResponse reply(int status, std::string body, testing::HeaderLines headers = {}) {
  LocalHttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// A local HTTP server with a fixed set of paths.
LocalHttpResponse localAnswer(const RecordedRequest& request) {
  const std::string& path = request.target;
  if (path == "/echo" || path.rfind("/echo?", 0) == 0) {
    return reply(200, request.method + " " + request.body, {{"Content-Type", "text/plain"}});
  }
  if (path == "/missing") return reply(404, "no such page");
  if (path == "/big") return reply(200, std::string(32 << 20, 'd'));
  if (path == "/broken") return reply(500, "it broke");
  if (path == "/old") return reply(302, "", {{"Location", "/new"}});
  if (path == "/new") return reply(200, "arrived");
  if (path == "/zipped") {
    LocalHttpResponse zipped = reply(200, "squeezed text", {{"Content-Type", "text/plain"}});
    zipped.gzip = true;
    return zipped;
  }
  if (path == "/first" || path == "/late" || path == "/slow") {
    LocalHttpResponse late = reply(200, path.substr(1));
    late.delay = path == "/first" ? 300ms : path == "/late" ? 1500ms : 5s;
    return late;
  }
  return reply(200, path.substr(1));
}

// Service, local server and client, stopped in reverse order.
struct TunnelParts {
  explicit TunnelParts(std::vector<std::string> serviceArgs = {},
                       std::vector<std::string> clientArgs = {})
      : service(std::move(serviceArgs)),
        local(localAnswer),
        client(service, local.port(), std::move(clientArgs)) {}
  ServiceProcess service;
  LocalHttpServer local;
  ClientProcess client;
};

TEST(EndToEnd, MethodsBodiesAndStatuses) {
  TunnelParts parts;
  const std::string& url = parts.client.url();
  ASSERT_THAT(url, HasSubstr(".localhost:" + std::to_string(parts.service.port())));

  auto get = curl(url + "/echo?x=1", {"-H", "X-Custom: yes"});
  EXPECT_EQ(statusOf(get), 200);
  EXPECT_EQ(bodyOf(get), "GET ");

  auto post = curl(url + "/echo", {"--data-binary", "a posted body"});
  EXPECT_EQ(bodyOf(post), "POST a posted body");

  std::string large(100000, 'z');
  auto chunked = curl(url + "/echo", {"-H", "Transfer-Encoding: chunked", "--data-binary", large});
  EXPECT_EQ(bodyOf(chunked).size(), large.size() + 5);
  EXPECT_TRUE(bodyOf(chunked) == "POST " + large);  // not EXPECT_EQ: a failure would print 100 kB

  auto missing = curl(url + "/missing");
  EXPECT_EQ(statusOf(missing), 404);
  EXPECT_EQ(bodyOf(missing), "no such page");
  auto broken = curl(url + "/broken");
  EXPECT_EQ(statusOf(broken), 500);
  EXPECT_EQ(bodyOf(broken), "it broke");

  // What the local server saw of the GET: the forwarding headers, no hop-by-hop ones.
  auto requests = parts.local.requests();
  auto seen = std::find_if(requests.begin(), requests.end(),
                           [](const RecordedRequest& r) { return r.target == "/echo?x=1"; });
  ASSERT_NE(seen, requests.end());
  EXPECT_EQ(seen->header("X-Custom"), "yes");
  EXPECT_EQ(seen->header("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(seen->header("X-Forwarded-Proto"), "http");
  EXPECT_EQ(seen->header("X-Forwarded-Host"), hostOf(url));
  EXPECT_EQ(seen->header("Via"), "1.1 " + parts.service.domain());
  EXPECT_EQ(seen->header("Host"), hostOf(url));
}

TEST(EndToEnd, RedirectsAndGzip) {
  // Whole exchanges: without Accept-Encoding the client asks for gzip and
  // decodes; with it the gzip body passes as sent.
  TunnelParts parts({"--no-streaming"});
  const std::string& url = parts.client.url();
  auto followed = curl(url + "/old");
  EXPECT_EQ(statusOf(followed), 200);
  EXPECT_EQ(bodyOf(followed), "arrived");

  EXPECT_EQ(bodyOf(curl(url + "/zipped")), "squeezed text");
  auto raw = curl(url + "/zipped", {"--compressed", "-D", "-"});
  EXPECT_THAT(raw.out, HasSubstr("Content-Encoding: gzip"));
  EXPECT_THAT(bodyOf(raw), HasSubstr("squeezed text"));
}

TEST(EndToEnd, StreamingPassesTheVisitorsOwnEncodingsThrough) {
  // Streaming: the client asks for no encoding of its own and decodes
  // nothing; the visitor's Accept-Encoding reaches the local server as it
  // came, and the body comes back as the local server encoded it.
  TunnelParts parts;
  const std::string& url = parts.client.url();
  EXPECT_EQ(bodyOf(curl(url + "/old")), "arrived");
  EXPECT_EQ(statusOf(curl(url + "/echo?plain")), 200);
  auto asked = curl(url + "/zipped", {"--compressed", "-D", "-"});
  EXPECT_THAT(asked.out, HasSubstr("Content-Encoding: gzip"));
  EXPECT_THAT(bodyOf(asked), HasSubstr("squeezed text"));
  const auto requests = parts.local.requests();
  auto seen = [&](const std::string& target) {
    return std::find_if(requests.begin(), requests.end(),
                        [&](const RecordedRequest& r) { return r.target == target; });
  };
  ASSERT_NE(seen("/echo?plain"), requests.end());
  EXPECT_EQ(seen("/echo?plain")->header("Accept-Encoding"), std::nullopt);
  ASSERT_NE(seen("/zipped"), requests.end());
  EXPECT_THAT(seen("/zipped")->header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
}

TEST(EndToEnd, UnreachableLocalServerGives502AndTheClientsTextOnlyOnTheDashboard) {
  ServiceProcess service;
  const std::uint16_t localPort = freeLoopbackPort();
  ClientProcess client(service, localPort);
  auto result = curl(client.url() + "/");
  EXPECT_EQ(statusOf(result), 502);
  // Visitors never learn the local address or port.
  EXPECT_THAT(bodyOf(result), HasSubstr("could not get an answer from its local server"));
  EXPECT_THAT(bodyOf(result), Not(HasSubstr(std::to_string(localPort))));
  auto recorded = curl("http://" + service.address() +
                       "/dashboard/exchange?token=" + client.projectId() + "&id=1");
  EXPECT_EQ(statusOf(recorded), 200);
  EXPECT_THAT(bodyOf(recorded), HasSubstr("proxy request: "));
}

TEST(EndToEnd, PipelinedRequestsKeepTheirOrder) {
  TunnelParts parts;
  std::string host = hostOf(parts.client.url());
  // The first takes 300 ms at the local server, the second none; both are
  // sent at once on one connection.
  std::string answer =
      rawExchange(parts.service.port(), "GET /first HTTP/1.1\r\nHost: " + host +
                                            "\r\n\r\n"
                                            "GET /second HTTP/1.1\r\nHost: " +
                                            host + "\r\nConnection: close\r\n\r\n");
  auto first = answer.find("\r\n\r\nfirst");
  auto second = answer.find("\r\n\r\nsecond");
  ASSERT_NE(first, std::string::npos) << answer;
  ASSERT_NE(second, std::string::npos) << answer;
  EXPECT_LT(first, second);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(EndToEnd, WebSocketEchoAndClosesBothWays) {
  ServiceProcess service;
  std::uint16_t localPort = freeLoopbackPort();
  auto echo = startPython({"serve", std::to_string(localPort)});
  ASSERT_TRUE(echo->waitForOutput("ready", 10s)) << echo->errSoFar();
  ClientProcess client(service, localPort);
  std::string wsUrl = "ws://" + hostOf(client.url()) + "/room?id=7";

  // Text and binary echo; the local server's close reaches the public client
  // as 1001 "local closed".
  auto first = startPython(
      {"client", wsUrl, "text:hello", "recv", "binary:0102ff", "recv", "text:bye", "wait-close"});
  EXPECT_EQ(first->wait(20s).out,
            "connected\ntext hello\nbinary 0102ff\nclosed 1001 local closed\n");
  EXPECT_TRUE(echo->waitForOutput("open /room?id=7", 5s));

  // The public client's close reaches the local server.
  auto second = startPython({"client", wsUrl, "text:x", "recv", "close:1000"});
  EXPECT_THAT(second->wait(20s).out, HasSubstr("closed 1000"));
  EXPECT_TRUE(echo->waitForOutput("closed 1000\nopen /room?id=7\nclosed", 5s)) << echo->outSoFar();

  // No local WebSocket server: the upgrade itself is refused with 502 (the
  // client reports the failed dial before the public side gets its 101).
  ClientProcess nowhere(service, freeLoopbackPort());
  auto third = startPython({"client", "ws://" + hostOf(nowhere.url()) + "/", "wait-close"});
  EXPECT_THAT(third->wait(20s).out, HasSubstr("502"));
}

TEST(EndToEnd, HotReloadSocketsOpenWithTheirSubprotocolThroughTheTunnel) {
  ServiceProcess service;
  const std::uint16_t localPort = freeLoopbackPort();
  auto hmr = startPython({"serve-hmr", std::to_string(localPort)});
  ASSERT_TRUE(hmr->waitForOutput("ready", 10s)) << hmr->errSoFar();
  ClientProcess client(service, localPort);
  const std::string host = hostOf(client.url());
  const std::string wsUrl = "ws://" + host + "/?token=abc";

  // The subprotocol, Origin and Cookie reach the local server, the Host as
  // for HTTP requests; the public side gets the subprotocol it chose.
  auto good = startPython({"client", wsUrl, "--hmr", "recv", "text:ping", "recv", "close:1000"});
  const std::string out = good->wait(20s).out;
  EXPECT_THAT(out, HasSubstr("connected vite-hmr\n"));
  EXPECT_THAT(out, HasSubstr("text hello http://" + host + " session=abc\n"));
  EXPECT_THAT(out, HasSubstr("text ping\n"));
  EXPECT_TRUE(hmr->waitForOutput("open /?token=abc host " + host, 5s)) << hmr->outSoFar();

  // Without it the local server refuses, and the public side hears so.
  auto refused = startPython({"client", wsUrl});
  EXPECT_THAT(refused->wait(20s).out, HasSubstr("400"));

  // Both are rows of the dashboard: how each opened and how it ended.
  const std::string feed =
      curl("http://" + service.domain() + "/dashboard/events?token=" + client.projectId(),
           {"--max-time", "1"})
          .out;
  EXPECT_THAT(feed, HasSubstr(R"("end":"closed by the visitor",)"));
  EXPECT_THAT(feed, HasSubstr(R"("kind":"websocket","messagesIn":1,"messagesOut":2,)"));
  EXPECT_THAT(feed, HasSubstr(R"("path":"/?token=abc","peer":"127.0.0.1","status":101})"));
  EXPECT_THAT(feed, HasSubstr(R"("end":"refused by the local server",)"));
  EXPECT_THAT(feed, HasSubstr(R"("status":400})"));

  // Nothing listening: 502 within the service's wait, not after a long dial.
  ClientProcess nowhere(service, freeLoopbackPort());
  const auto started = std::chrono::steady_clock::now();
  auto failed = startPython({"client", "ws://" + hostOf(nowhere.url()) + "/"});
  EXPECT_THAT(failed->wait(20s).out, HasSubstr("502"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(EndToEnd, TcpThroughThePublicPortWithRedis) {
  RedisProcess redis;

  ServiceProcess service({"--tcp-ports", std::to_string(freeLoopbackPort())});
  ClientProcess client(service, redis.port(), {"--tcp"});
  ASSERT_TRUE(client.tcpPort().has_value());

  auto redisCli = [&](std::vector<std::string> command) {
    std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(*client.tcpPort())};
    args.insert(args.end(), command.begin(), command.end());
    return spawn({"/usr/bin/redis-cli", args, testsupport::minimalEnvironment("/nonexistent"), ""})
        ->wait(20s)
        .out;
  };
  EXPECT_EQ(redisCli({"SET", "greeting", "through the tunnel"}), "OK\n");
  EXPECT_EQ(redisCli({"GET", "greeting"}), "through the tunnel\n");
  std::string big(100000, 'r');  // several TCP frames each way
  EXPECT_EQ(redisCli({"SET", "big", big}), "OK\n");
  std::string fetched = redisCli({"GET", "big"});
  EXPECT_EQ(fetched.size(), big.size() + 1);
  EXPECT_TRUE(fetched == big + "\n");  // not EXPECT_EQ: a failure would print 100 kB

  // Each connection is a row of the dashboard; the last one carried the
  // 100 kB value back (with its length line).
  const std::string feed =
      curl("http://" + service.domain() + "/dashboard/events?token=" + client.projectId(),
           {"--max-time", "1"})
          .out;
  EXPECT_THAT(feed, HasSubstr(R"("bytesOut":100011,"end":"closed by the visitor",)"));
  EXPECT_THAT(feed, HasSubstr(R"("id":4,"kind":"tcp",)"));
}

TEST(EndToEnd, ApiKeyGate) {
  TempDir dir;
  {
    std::ofstream keys(dir / "keys");
    keys << "team-key-1\n";
  }
  ServiceProcess service({"--api-keys", dir / "keys"});
  std::uint16_t localPort = freeLoopbackPort();
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"--api-key", "wrong-key"}}) {
    TempDir home;
    Subprocess::Options options;
    options.args = {"tunnel", "--port", std::to_string(localPort)};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = testsupport::minimalEnvironment(home.path());
    options.env["BRIVVO_SERVER"] = service.address();
    auto result = spawn(options)->wait(20s);
    EXPECT_EQ(result.exitStatus, 1);
    // The service's reason reaches the user.
    EXPECT_THAT(result.err, HasSubstr("connect: read response: the service refused the tunnel: "));
    EXPECT_THAT(result.err,
                ::testing::AnyOf(HasSubstr("needs an API key"), HasSubstr("API key not accepted")));
    EXPECT_THAT(result.out, Not(HasSubstr("Your URL")));
  }
  ClientProcess accepted(service, localPort, {"--api-key", "team-key-1"});
  EXPECT_THAT(accepted.url(), HasSubstr(".localhost:"));
  EXPECT_THAT(service.log(), Not(HasSubstr("team-key-1")));
}

TEST(EndToEnd, BodiesUpToMaxBodyPassAndBadFramingGets400) {
  TunnelParts parts({"--max-body", "3MiB"});
  const std::string& url = parts.client.url();
  const std::string host = hostOf(url);
  // A body with a Content-Length over 1 MiB and within --max-body passes.
  TempDir dir;
  const std::string big(2'000'000, 'b');
  {
    std::ofstream file(dir / "big");
    file << big;
  }
  auto passed = curl(url + "/echo", {"--data-binary", "@" + dir / "big"});
  EXPECT_EQ(statusOf(passed), 200);
  EXPECT_EQ(bodyOf(passed).size(), big.size() + 5);  // "POST " in front
  auto over =
      curl(url + "/echo", {"--data-binary", std::string(10, 'x'), "-H", "Content-Length: 4000000"});
  EXPECT_EQ(statusOf(over), 413);

  // Framings whose bytes could be taken for the next request: 400, closed.
  for (const std::string& framing :
       {std::string("Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"),
        std::string("Transfer-Encoding: gzip\r\n\r\n"),
        std::string("Transfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n")}) {
    SCOPED_TRACE(framing);
    std::string answer = rawExchange(parts.service.port(),
                                     "POST /echo HTTP/1.1\r\nHost: " + host + "\r\n" + framing +
                                         "GET /smuggled HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
                                     5s);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(answer, Not(HasSubstr("smuggled")));
  }
  for (const auto& request : parts.local.requests()) EXPECT_NE(request.target, "/smuggled");
  // Each got its access log line.
  std::string log = parts.service.log();
  std::size_t lines = 0;
  for (auto at = log.find(" 400 "); at != std::string::npos; at = log.find(" 400 ", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 3u) << log;
}

TEST(EndToEnd, TheClientRaisesItsDescriptorLimit) {
  ServiceProcess service;
  LocalHttpServer local(localAnswer);
  TempDir home;
  Subprocess::Options options;
  options.program = "/bin/sh";
  options.args = {"-c", "ulimit -Sn 256 && exec " + std::string(testsupport::brivvoBinary()) +
                            " tunnel --port " + std::to_string(local.port())};
  options.env = testsupport::minimalEnvironment(home.path());
  options.env["BRIVVO_SERVER"] = service.address();
  auto client = spawn(options);
  ASSERT_TRUE(client->waitForOutput("Press Ctrl+C to stop", 10s)) << client->errSoFar();
  std::ifstream limits("/proc/" + std::to_string(client->pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
  EXPECT_NE(soft, "256") << line;
  client->sendSignal(SIGTERM);
}

TEST(EndToEnd, ASlowDownloadFinishesAndTheLogTellsWhatWasSent) {
  TunnelParts parts({"--request-timeout", "6s"});
  // 32 MiB at 3 MB/s take nearly twice the request timeout, far more than
  // socket buffers hold: the timeout is on waiting for the answer and on
  // progress, not on the whole download. (6 s leave the sanitizer build
  // under load time to produce the answer.)
  const auto started = std::chrono::steady_clock::now();
  auto slow = curl(parts.client.url() + "/big", {"--limit-rate", "3M"});
  EXPECT_GT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_EQ(statusOf(slow), 200);
  EXPECT_EQ(bodyOf(slow).size(), 32u << 20);

  // A visitor that takes nothing is cut after the limit; the log says how
  // little it got.
  const std::string host = hostOf(parts.client.url());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(parts.service.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /big HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string log;
  for (int i = 0; i < 300 && log.find("GET /big 200") == log.rfind("GET /big 200"); ++i) {
    std::this_thread::sleep_for(100ms);
    log = parts.service.log();
  }
  ::close(fd);
  std::smatch match;
  static const std::regex kLines("GET /big 200 [0-9.]+ms ([0-9]+)B");
  std::vector<std::uint64_t> sizes;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kLines); it != std::sregex_iterator();
       ++it) {
    sizes.push_back(std::stoull((*it)[1]));
  }
  ASSERT_EQ(sizes.size(), 2u) << log;
  EXPECT_EQ(sizes[0], 32u << 20);
  EXPECT_LT(sizes[1], 32u << 20);
}

TEST(EndToEnd, LimitsGive413And504) {
  TunnelParts parts({"--max-body", "1k", "--request-timeout", "1s"});
  const std::string& url = parts.client.url();
  EXPECT_EQ(statusOf(curl(url + "/echo", {"--data-binary", std::string(2000, 'b')})), 413);
  auto late = curl(url + "/late");
  EXPECT_EQ(statusOf(late), 504);
  // The client answers /late half a second later, in turn, before /after:
  // that answer is dropped and /after gets its own.
  auto next = curl(url + "/after");
  EXPECT_EQ(statusOf(next), 200);
  EXPECT_EQ(bodyOf(next), "after");
}

TEST(EndToEnd, ClientStopFailsOutstandingRequestsWith502AtOnce) {
  TunnelParts parts;
  auto pending = startCurl(parts.client.url() + "/slow");
  // The client goes once the request has reached the local server.
  for (int i = 0; i < 100 && parts.local.requests().size() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(parts.local.requests().back().target, "/slow");
  parts.client.process().sendSignal(SIGTERM);
  auto stopped = std::chrono::steady_clock::now();
  auto result = pending->wait(20s);
  EXPECT_EQ(statusOf(result), 502);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
}

TEST(EndToEnd, TunnelPointedAtTheServiceGets508) {
  ServiceProcess service;
  ClientProcess client(service, service.port());
  auto result = curl(client.url() + "/");
  EXPECT_EQ(statusOf(result), 508);
  EXPECT_THAT(bodyOf(result), HasSubstr("Loop Detected"));
}

}  // namespace
}  // namespace brivvo::servertest
