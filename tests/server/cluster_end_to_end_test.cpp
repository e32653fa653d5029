// A cluster on one machine: a real redis-server and three brivvo-server
// nodes on 127.0.0.1, 127.0.0.2 and 127.0.0.3 (all of 127/8 is loopback, so
// every node uses the same ports and serves the same domain), real clients,
// and public visitors sent to whichever node the test picks.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <thread>

#include "harness.h"
#include "support/link_relay.h"
#include "support/local_http_server.h"
#include "support/local_tcp_server.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using testing::RecordedRequest;
using Clock = std::chrono::steady_clock;

// A local server: /echo answers the method and body, /events writes eight
// events a quarter second apart.
LocalHttpResponse localAnswer(const RecordedRequest& request) {
  LocalHttpResponse response;
  if (request.target == "/events") {
    response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    response.chunked = true;
    for (int i = 0; i < 8; ++i) {
      response.parts.push_back(
          {i == 0 ? std::chrono::milliseconds(0) : std::chrono::milliseconds(250),
           "data: " + std::to_string(i) + "\n\n"});
    }
    return response;
  }
  response.body = request.method + " " + request.target + " " + request.body;
  return response;
}

// A port free on the three nodes' addresses, picked below the range the
// kernel takes the local ports of outgoing connections from: a node binds
// its tunnels' public TCP port only once a client registers, and a port of
// that range may meanwhile be taken by any connection on the machine.
std::uint16_t portForTheCluster(std::initializer_list<std::uint16_t> taken = {}) {
  static std::uint32_t seed = static_cast<std::uint32_t>(::getpid()) * 2654435761u;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    seed = seed * 1664525u + 1013904223u;
    const auto port = static_cast<std::uint16_t>(20000 + (seed >> 8) % 10000);
    if (std::find(taken.begin(), taken.end(), port) != taken.end()) continue;
    bool free = true;
    for (int node = 0; node < 3 && free; ++node) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      ::inet_pton(AF_INET, ("127.0.0." + std::to_string(node + 1)).c_str(), &address.sin_addr);
      free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (fd >= 0) ::close(fd);
    }
    if (free) return port;
  }
  throw std::runtime_error("no free port for the test cluster");
}

// Redis and three nodes. Node i listens on 127.0.0.<i+1>, with its public
// TCP ports and its node listener on the same address.
class ClusterParts {
 public:
  explicit ClusterParts(std::vector<std::string> extraArgs = {})
      : extraArgs_(std::move(extraArgs)),
        publicPort_(portForTheCluster()),
        nodePort_(portForTheCluster({publicPort_})),
        tcpPort_(portForTheCluster({publicPort_, nodePort_})) {
    std::ofstream(dir_ / "secret") << "a shared secret of the test cluster\n";
    for (int i = 0; i < 3; ++i) startNode(i);
  }

  static std::string address(int node) { return "127.0.0." + std::to_string(node + 1); }
  ServiceProcess& node(int i) { return *nodes_[i]; }
  std::string nodeAddress(int i) const { return address(i) + ":" + std::to_string(publicPort_); }
  std::string domain() const { return "localhost:" + std::to_string(publicPort_); }
  std::uint16_t publicPort() const { return publicPort_; }
  std::uint16_t tcpPort() const { return tcpPort_; }
  std::uint16_t nodePort() const { return nodePort_; }
  RedisProcess& redis() { return redis_; }

  void kill(int i) {
    nodes_[i]->process().sendSignal(SIGKILL);
    (void)nodes_[i]->process().wait(5s);
  }

 private:
  void startNode(int i) {
    const std::string ip = address(i);
    std::vector<std::string> args{"--domain",
                                  domain(),
                                  "--tcp-bind",
                                  ip,
                                  "--tcp-ports",
                                  std::to_string(tcpPort_),
                                  "--cluster",
                                  "redis://127.0.0.1:" + std::to_string(redis_.port()),
                                  "--node-address",
                                  ip + ":" + std::to_string(nodePort_),
                                  "--cluster-secret-file",
                                  dir_ / "secret"};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    nodes_[i] = std::make_unique<ServiceProcess>(ip + ":" + std::to_string(publicPort_), args);
  }

  std::vector<std::string> extraArgs_;
  RedisProcess redis_;
  TempDir dir_;
  std::uint16_t publicPort_, nodePort_, tcpPort_;
  std::array<std::unique_ptr<ServiceProcess>, 3> nodes_;
};

// Sends `bytes` from the loopback address `from` to address:port and reads
// until the peer closes (at most 5 s).
std::string exchangeFrom(const std::string& from, const std::string& address, std::uint16_t port,
                         const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(Cluster, EveryKindOfTrafficReachesATunnelThroughAnyNode) {
  ClusterParts cluster;
  LocalHttpServer local(localAnswer);
  ClientProcess http(cluster.node(0), local.port());
  const std::string url = http.url();
  EXPECT_THAT(url, HasSubstr(cluster.domain()));

  // HTTP, with a body, through each node; the node holding the link and the
  // one the visitor reached both log the request.
  for (int node = 0; node < 3; ++node) {
    auto answer =
        curlVia(ClusterParts::address(node), url + "/echo", {"-d", "from " + std::to_string(node)});
    EXPECT_EQ(statusOf(answer), 200) << answer.err;
    EXPECT_EQ(bodyOf(answer), "POST /echo from " + std::to_string(node));
  }
  EXPECT_THAT(cluster.node(1).log(), HasSubstr("POST /echo 200"));

  // A large body crosses the hop to the byte, both ways.
  TempDir dir;
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir / "big", std::ios::binary) << big;
  auto upload =
      curlVia(ClusterParts::address(2), url + "/echo", {"--data-binary", "@" + (dir / "big")});
  EXPECT_EQ(statusOf(upload), 200);
  EXPECT_TRUE(bodyOf(upload) == "POST /echo " + big) << bodyOf(upload).size();

  // Events still arrive one by one through the extra hop.
  auto events = startCurlVia(ClusterParts::address(1), url + "/events", {"-N"});
  const auto started = Clock::now();
  ASSERT_TRUE(events->waitForOutput("data: 0", 5s)) << events->errSoFar();
  const auto firstAfter = Clock::now() - started;
  ASSERT_TRUE(events->waitForOutput("data: 7", 10s));
  const auto lastAfter = Clock::now() - started;
  EXPECT_LT(firstAfter, 1000ms);
  EXPECT_GT(lastAfter, 1500ms);

  // A WebSocket echo, opened through node 3.
  const std::uint16_t wsPort = freeLoopbackPort();
  auto echo = startPython({"serve", std::to_string(wsPort)});
  ASSERT_TRUE(echo->waitForOutput("ready", 10s)) << echo->errSoFar();
  ClientProcess ws(cluster.node(0), wsPort);
  auto visitor = startPython({"client", "ws://" + hostOf(ws.url()) + "/room", "--via=127.0.0.3",
                              "text:hello", "recv", "binary:0102ff", "recv", "close:1000"});
  EXPECT_EQ(visitor->wait(20s).out, "connected\ntext hello\nbinary 0102ff\nclosed 1000\n");

  // A TCP stream through node 2's copy of the tunnel's public port.
  testing::LocalTcpServer tcpLocal(testing::LocalTcpServer::Options{true});
  ClientProcess tcp(cluster.node(0), tcpLocal.port(), {"--tcp"});
  ASSERT_EQ(tcp.tcpPort(), cluster.tcpPort());
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  const std::string echoed =
      tcpExchange(ClusterParts::address(1), cluster.tcpPort(), payload, payload.size());
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);

  // The dashboard of a tunnel on node 1, opened through node 3: its rows,
  // and rows that come while it is open.
  auto feed =
      startCurlVia(ClusterParts::address(2),
                   "http://" + cluster.domain() + "/dashboard/events?token=" + http.projectId(),
                   {"-N", "--max-time", "10"});
  ASSERT_TRUE(feed->waitForOutput("/echo", 5s)) << feed->outSoFar() << feed->errSoFar();
  EXPECT_EQ(statusOf(curlVia(ClusterParts::address(1), url + "/live-row")), 200);
  EXPECT_TRUE(feed->waitForOutput("/live-row", 5s)) << feed->outSoFar();

  // Each node says who it is and that it reaches Redis.
  auto health = curlVia(ClusterParts::address(1), "http://" + cluster.domain() + "/healthz");
  EXPECT_THAT(bodyOf(health), ::testing::StartsWith("ok\nnode: 127.0.0.2:"));
  EXPECT_THAT(bodyOf(health), HasSubstr("redis: reachable"));
  auto metrics = curlVia(ClusterParts::address(1), "http://" + cluster.domain() + "/metrics");
  EXPECT_THAT(bodyOf(metrics), HasSubstr("brivvo_cluster_redis_up{node=\"127.0.0.2:"));
}

// The node listener serves only connections that prove the cluster secret.
TEST(Cluster, ANameIsOneAcrossTheClusterAndAPoolGrowsOnItsNode) {
  ClusterParts cluster;
  LocalHttpServer local(localAnswer);
  ClientProcess named(cluster.node(0), local.port(), {"--name", "shop"});
  EXPECT_EQ(named.url(), "http://shop." + cluster.domain());
  // Asked of another node, which finds the name claimed already.
  testing::LinkRelay toNode2(cluster.publicPort());
  toNode2.retarget(cluster.publicPort(), "127.0.0.2");
  const std::string entry = "127.0.0.1:" + std::to_string(toNode2.port());
  const ProcessResult taken = runClient(entry, local.port(), {"--name", "shop"});
  EXPECT_EQ(taken.exitStatus, 1);
  EXPECT_THAT(taken.err, HasSubstr("the name shop is taken"));
  // A client's further links join its pool on the node they reach.
  ClientProcess pooled(entry, local.port(), {"--name", "pool", "--links", "3"});
  EXPECT_THAT(cluster.node(1).log(), HasSubstr("joined its pool (3 links)"));
  for (int node = 0; node < 3; ++node) {
    EXPECT_EQ(statusOf(curlVia(ClusterParts::address(node), pooled.url() + "/")), 200) << node;
    EXPECT_EQ(statusOf(curlVia(ClusterParts::address(node), named.url() + "/")), 200) << node;
  }
}

TEST(Cluster, AnApiKeysNameIsReservedAcrossTheCluster) {
  TempDir keys;
  std::ofstream(keys / "keys") << "alice-key-1\nbob-key-2\n";
  ClusterParts cluster({"--api-keys", keys / "keys"});
  LocalHttpServer local(localAnswer);
  EXPECT_THAT(cluster.node(0).log(),
              HasSubstr("names reserved by API keys are kept in the cluster's Redis"));
  {
    ClientProcess alice(cluster.node(0), local.port(),
                        {"--api-key", "alice-key-1", "--name", "shop"});
  }
  // Through another node, once the tunnel is gone: still Alice's key's.
  testing::LinkRelay toNode2(cluster.publicPort());
  toNode2.retarget(cluster.publicPort(), "127.0.0.2");
  const std::string entry = "127.0.0.1:" + std::to_string(toNode2.port());
  const ProcessResult bob =
      runClient(entry, local.port(), {"--api-key", "bob-key-2", "--name", "shop"});
  EXPECT_EQ(bob.exitStatus, 1);
  EXPECT_THAT(bob.err, HasSubstr("the name shop is reserved for another API key"));
  // Redis holds the key's digest, never the key.
  const std::string owner = cluster.redis().command({"GET", "brivvo:reserved:shop"});
  EXPECT_EQ(owner.size(), 65u) << owner;
  EXPECT_THAT(owner, Not(HasSubstr("alice")));
}

TEST(Cluster, ANodeListenerAnswersNothingWithoutTheSecret) {
  ClusterParts cluster;
  LocalHttpServer local(localAnswer);
  ClientProcess http(cluster.node(0), local.port());
  const std::string name = hostOf(http.url()).substr(0, hostOf(http.url()).find('.'));
  int fd = connectTo(cluster.nodePort());
  ASSERT_GE(fd, 0);
  char hello[128] = {};
  const ssize_t n = ::recv(fd, hello, sizeof hello - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(hello), ::testing::StartsWith("BRIVVO-NODE 1 "));
  const std::string guess = std::string(64, '0') + " " + name + " http 203.0.113.9\r\n" +
                            "GET /echo HTTP/1.1\r\nHost: " + hostOf(http.url()) + "\r\n\r\n";
  (void)::send(fd, guess.data(), guess.size(), MSG_NOSIGNAL);
  char answer[256];
  EXPECT_LE(::recv(fd, answer, sizeof answer, 0), 0);  // closed unanswered
  ::close(fd);
  for (const RecordedRequest& request : local.requests()) EXPECT_NE(request.target, "/echo");
}

// The owner checks a locked tunnel's rules against the visitor the first
// node names, so a lock holds through every node.
TEST(Cluster, ALockedTunnelIsLockedThroughEveryNode) {
  ClusterParts cluster;
  LocalHttpServer local(localAnswer);
  ClientProcess locked(cluster.node(0), local.port(),
                       {"--tcp", "--basic-auth", "ann:pw", "--deny-ip", "127.0.0.9"});
  const std::string url = locked.url() + "/echo";
  const std::vector<std::string> status{"-w", "\n%{http_code}"};
  EXPECT_EQ(statusOf(curlVia("127.0.0.2", url, status)), 401);
  auto admitted = curlVia("127.0.0.2", url, {"-w", "\n%{http_code}", "-u", "ann:pw"});
  EXPECT_EQ(statusOf(admitted), 200);
  EXPECT_EQ(bodyOf(admitted), "GET /echo ");
  EXPECT_EQ(statusOf(curlVia("127.0.0.3", url,
                             {"-w", "\n%{http_code}", "-u", "ann:pw", "--interface", "127.0.0.9"})),
            403);

  // The public TCP port, through node 2's copy of it: the denied address is
  // closed without reaching the local server.
  ASSERT_EQ(locked.tcpPort(), cluster.tcpPort());
  const std::size_t before = local.acceptedConnections();
  for (const char* from : {"127.0.0.9", "127.0.0.1"}) {
    std::string got = "refused";
    for (int attempt = 0; attempt < 50 && got == "refused"; ++attempt) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      sockaddr_in target{};
      target.sin_family = AF_INET;
      target.sin_port = htons(cluster.tcpPort());
      ::inet_pton(AF_INET, "127.0.0.2", &target.sin_addr);
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
          ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        const std::string request = "GET /raw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        got.clear();
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
          got.append(buffer, static_cast<std::size_t>(n));
        }
      } else {
        std::this_thread::sleep_for(100ms);
      }
      ::close(fd);
    }
    if (std::string(from) == "127.0.0.9") {
      EXPECT_EQ(got, "") << from;
    } else {
      EXPECT_THAT(got, HasSubstr("raw")) << from;
    }
  }
  EXPECT_EQ(local.acceptedConnections(), before + 1);
}

TEST(Cluster, ANodeKilledItsTunnelsComeBackThroughAnotherNode) {
  ClusterParts cluster;
  LocalHttpServer local(localAnswer);
  testing::LocalTcpServer tcpLocal(testing::LocalTcpServer::Options{true});
  // The clients reach the cluster through one address, as through a load
  // balancer; it is pointed at node 3 once node 1 is gone.
  testing::LinkRelay balancer(cluster.publicPort());
  const std::string entry = "127.0.0.1:" + std::to_string(balancer.port());
  ClientProcess kept(entry, local.port(), {"--reconnect"});
  ClientProcess tcp(entry, tcpLocal.port(), {"--reconnect", "--tcp"});
  ClientProcess lost(entry, local.port(), {});  // does not come back
  ASSERT_EQ(tcp.tcpPort(), cluster.tcpPort());
  EXPECT_EQ(statusOf(curlVia("127.0.0.2", kept.url() + "/echo")), 200);

  cluster.kill(0);
  balancer.retarget(cluster.publicPort(), "127.0.0.3");
  balancer.cut();

  // Sent during the gap, the request waits for the tunnel to come back.
  const auto sent = Clock::now();
  auto during = curlVia("127.0.0.2", kept.url() + "/echo");
  EXPECT_EQ(statusOf(during), 200) << during.out << during.err;
  EXPECT_LT(Clock::now() - sent, 8s);
  EXPECT_EQ(bodyOf(curlVia("127.0.0.3", kept.url() + "/echo")), "GET /echo ");

  // The same TCP port, now on node 3.
  EXPECT_EQ(tcpExchange("127.0.0.3", cluster.tcpPort(), "ping", 4), "ping");

  // A tunnel whose client does not come back: 503 once the wait is over.
  auto gone = curlVia("127.0.0.2", lost.url() + "/echo");
  EXPECT_EQ(statusOf(gone), 503);
  EXPECT_THAT(bodyOf(gone), HasSubstr("between links"));
  EXPECT_THAT(cluster.node(2).log(), HasSubstr("taken over from another node"));
}

// A node told to stop (SIGTERM) lets its clients go at once; they resume
// on another node and the same URL answers there.
TEST(Cluster, ANodeStoppingHandsItsTunnelsOver) {
  ClusterParts cluster;
  LocalHttpServer local(localAnswer);
  testing::LinkRelay balancer(cluster.publicPort());
  ClientProcess kept("127.0.0.1:" + std::to_string(balancer.port()), local.port(), {"--reconnect"});
  balancer.retarget(cluster.publicPort(), "127.0.0.2");
  cluster.node(0).process().sendSignal(SIGTERM);
  const auto stopped = cluster.node(0).process().wait(10s);
  EXPECT_EQ(stopped.exitStatus, 0);
  auto after = curlVia("127.0.0.3", kept.url() + "/echo");
  EXPECT_EQ(statusOf(after), 200) << after.out;
  EXPECT_THAT(cluster.node(1).log(), HasSubstr("taken over from another node"));
}

TEST(Cluster, WithoutRedisLocalTunnelsServeAndNewOnesWaitForIt) {
  ClusterParts cluster;
  LocalHttpServer local(localAnswer);
  ClientProcess before(cluster.node(0), local.port());
  cluster.redis().stop();

  auto health = [&](int node) {
    return bodyOf(curlVia(ClusterParts::address(node), "http://" + cluster.domain() + "/healthz"));
  };
  for (int i = 0; i < 50 && health(0).find("unreachable") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(health(0), HasSubstr("redis: unreachable"));
  EXPECT_EQ(statusOf(curlVia("127.0.0.1", before.url() + "/echo")), 200);

  // A new registration is refused with the reason.
  TempDir home;
  Subprocess::Options options;
  options.args = {"tunnel", "--port", std::to_string(local.port())};
  options.env = testsupport::minimalEnvironment(home.path());
  // The scheme keeps the link plain on an address other than 127.0.0.1.
  options.env["BRIVVO_SERVER"] = "http://" + cluster.nodeAddress(1);
  auto refused = spawn(options)->wait(20s);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_THAT(refused.err, HasSubstr("the shared tunnel registry is unavailable"));
  EXPECT_THAT(cluster.node(0).log(), HasSubstr("cluster: Redis is unavailable"));

  // Redis back, empty: the nodes claim again what they hold, by themselves.
  cluster.redis().start();
  for (int i = 0; i < 50 && health(0).find("redis: reachable") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(health(0), HasSubstr("redis: reachable"));
  EXPECT_THAT(cluster.node(0).log(), HasSubstr("Redis is reachable again"));
  ProcessResult through;
  for (int i = 0; i < 30; ++i) {
    through = curlVia("127.0.0.2", before.url() + "/echo");
    if (statusOf(through) == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(statusOf(through), 200) << through.out;
  ClientProcess after("http://" + cluster.nodeAddress(1), local.port(), {});
  EXPECT_EQ(statusOf(curlVia("127.0.0.3", after.url() + "/echo")), 200);
}

// Names nobody claims and dashboard tokens nobody has cost a lookup in
// Redis each; from one address they count as wrong guesses, so past the
// guess limit they stop reaching Redis.
TEST(Cluster, MadeUpNamesAndTokensFromOneAddressStopReachingRedis) {
  ClusterParts cluster({"--guesses-per-minute", "5"});
  constexpr int kTries = 20;
  const std::string port = std::to_string(cluster.publicPort());

  std::string names;
  for (int i = 0; i < kTries; ++i) {
    names += "GET / HTTP/1.1\r\nHost: made-up-" + std::to_string(i) + ".localhost:" + port +
             (i + 1 == kTries ? "\r\nConnection: close" : "") + "\r\n\r\n";
  }
  const std::uint64_t lookupsBefore = cluster.redis().calls("eval");
  const std::string named = exchangeFrom("127.0.0.7", "127.0.0.2", cluster.publicPort(), names);
  const std::uint64_t lookups = cluster.redis().calls("eval") - lookupsBefore;
  EXPECT_EQ(countOf(named, "HTTP/1.1 404"), 5u) << named;
  EXPECT_EQ(countOf(named, "HTTP/1.1 429"), kTries - 5u);
  EXPECT_THAT(named, HasSubstr("Retry-After: "));
  EXPECT_LE(lookups, 6u) << "a lookup for each guess the limit lets through, no more";

  std::string tokens;
  for (int i = 0; i < kTries; ++i) {
    tokens += "GET /dashboard?token=0000000" + std::to_string(i) +
              "-0000-1111-2222-333344445555 HTTP/1.1\r\nHost: " + cluster.domain() +
              (i + 1 == kTries ? "\r\nConnection: close" : "") + "\r\n\r\n";
  }
  const std::uint64_t getsBefore = cluster.redis().calls("get");
  const std::string pages = exchangeFrom("127.0.0.8", "127.0.0.2", cluster.publicPort(), tokens);
  const std::uint64_t gets = cluster.redis().calls("get") - getsBefore;
  EXPECT_EQ(countOf(pages, "HTTP/1.1 404"), 5u) << pages;
  EXPECT_EQ(countOf(pages, "HTTP/1.1 429"), kTries - 5u);
  EXPECT_LE(gets, 6u) << "a lookup for each guess the limit lets through, no more";
}

// A chunked body that breaks its framing gets 400 from every node, also
// from one that carries the request to the node holding the tunnel.
TEST(Cluster, AMalformedChunkedBodyGets400ThroughEveryNode) {
  ClusterParts cluster;
  LocalHttpServer local(localAnswer);
  ClientProcess http(cluster.node(0), local.port());
  for (const std::string body : {"zz\r\nbroken\r\n0\r\n\r\n", "5\r\nhello\r\nzz\r\n"}) {
    const std::string request = "POST /echo HTTP/1.1\r\nHost: " + hostOf(http.url()) +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
    for (int node = 0; node < 2; ++node) {
      SCOPED_TRACE("through node " + std::to_string(node + 1));
      const std::string answer =
          exchangeFrom("127.0.0.1", ClusterParts::address(node), cluster.publicPort(), request);
      EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
      EXPECT_THAT(answer, HasSubstr("\r\n\r\n400 Bad Request\n\n"));
    }
  }
  for (const RecordedRequest& request : local.requests()) EXPECT_NE(request.method, "POST");
}

// Out of descriptors, a node's listener for the other nodes says so once,
// not once for every retry.
TEST(Cluster, ANodeListenerOutOfDescriptorsSaysSoOnce) {
  RedisProcess redis;
  TempDir dir;
  std::ofstream(dir / "secret") << "a shared secret of the test cluster\n";
  const std::uint16_t nodePort = freeLoopbackPort();
  ServiceProcess node({"--cluster", "redis://127.0.0.1:" + std::to_string(redis.port()),
                       "--node-address", "127.0.0.1:" + std::to_string(nodePort),
                       "--cluster-secret-file", dir / "secret"});
  const pid_t pid = node.process().pid();
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++open;
  }
  rlimit low{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &low), 0);
  low.rlim_cur = open + 8;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
  // Each connection holds a descriptor of the node's until its greeting
  // times out; a few more than it has left.
  std::vector<int> connections;
  for (int i = 0; i < 16; ++i) {
    const int fd = connectTo(nodePort);
    if (fd >= 0) connections.push_back(fd);
  }
  std::this_thread::sleep_for(1500ms);
  const std::string log = node.log();
  for (int fd : connections) ::close(fd);
  EXPECT_EQ(countOf(log, "node listener: accept: Too many open files"), 1u) << log;
}

}  // namespace
}  // namespace brivvo::servertest
