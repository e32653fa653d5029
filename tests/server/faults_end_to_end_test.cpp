// Faults end to end, with the real brivvo-server and brivvo tunnel: a local
// server that dies mid-response, a link cut under load, ten thousand streams,
// hostile visitors beside a tunnel that must not notice them; and the check
// that no output of the suite shows a secret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "support/link_relay.h"
#include "support/local_http_server.h"
#include "support/local_tcp_server.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using testing::LinkRelay;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using testing::RecordedRequest;

LocalHttpResponse reply(int status, std::string body) {
  LocalHttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

std::size_t openDescriptors(int pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

LocalHttpResponse diesMidBody(const RecordedRequest& request) {
  LocalHttpResponse response = reply(200, std::string(200000, 'p'));
  response.chunked = request.target == "/chunked";
  response.closeMidBody = true;
  return response;
}

// Whole, the answer is read to its end first: a local server that dies on
// the way gives 502.
TEST(Faults, ALocalServerThatDiesMidResponseGives502NeverATruncated200) {
  LocalHttpServer local(diesMidBody);
  ServiceProcess service({"--no-streaming"});
  ClientProcess client(service, local.port());
  for (const char* path : {"/length", "/chunked"}) {
    auto result = curl(client.url() + path);
    EXPECT_EQ(statusOf(result), 502) << path;
    EXPECT_THAT(bodyOf(result), Not(HasSubstr("ppppp"))) << path;
  }
}

// Streamed, the head has gone before the local server dies: the visitor's
// answer then ends without its last chunk, or short of its length, so no
// client takes it for whole (curl: "transfer closed", exit status 18).
TEST(Faults, AStreamedAnswerWhoseLocalServerDiesNeverLooksWhole) {
  LocalHttpServer local(diesMidBody);
  ServiceProcess service;
  ClientProcess client(service, local.port());
  for (const char* path : {"/length", "/chunked"}) {
    auto result = curl(client.url() + path);
    EXPECT_EQ(result.exitStatus, 18) << path << ": " << result.err;
    EXPECT_LT(bodyOf(result).size(), 200000u) << path;
  }
}

TEST(Faults, ALinkCutWithFiftyRequestsInFlightAnswersEveryVisitor) {
  LocalHttpServer local([](const RecordedRequest& request) {
    LocalHttpResponse response = reply(200, "answer for " + request.target);
    response.delay = 20ms;
    return response;
  });
  ServiceProcess service;
  LinkRelay relay(service.port());
  ClientProcess client("127.0.0.1:" + std::to_string(relay.port()), local.port(), {});

  std::vector<std::unique_ptr<Subprocess>> visitors;
  for (int i = 0; i < 50; ++i) {
    visitors.push_back(startCurl(client.url() + "/r" + std::to_string(i)));
  }
  std::this_thread::sleep_for(300ms);
  relay.cut();
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    auto result = visitors[i]->wait(20s);
    const int status = statusOf(result);
    // Its own answer, or a clean error: never another's, never a hang.
    ASSERT_TRUE(status == 200 || status == 502) << "visitor " << i << ": " << result.out;
    if (status == 200) {
      ++answered;
      EXPECT_EQ(bodyOf(result), "answer for /r" + std::to_string(i));
    }
  }
  EXPECT_GT(answered, 0) << "the cut came before anything was answered";
}

TEST(Faults, TenThousandStreamsOpenAndCloseAndLeaveNothingBehind) {
  testing::LocalTcpServer localTcp({.echo = true});
  ServiceProcess service({"--tcp-ports", std::to_string(freeLoopbackPort())});
  ClientProcess client(service, localTcp.port(), {"--tcp"});
  ASSERT_TRUE(client.tcpPort());
  ASSERT_EQ(rawExchange(*client.tcpPort(), "warm", 2s), "warm");
  const std::size_t clientBefore = openDescriptors(client.process().pid());
  const std::size_t serviceBefore = openDescriptors(service.process().pid());

  for (int round = 0; round < 100; ++round) {
    std::vector<int> open;
    for (int i = 0; i < 100; ++i) {
      const int fd = connectTo(*client.tcpPort());
      ASSERT_GE(fd, 0) << "round " << round;
      open.push_back(fd);
    }
    for (int fd : open) ::close(fd);
  }
  // Everything opened is closed again on both sides, and the tunnel works.
  std::size_t clientAfter = 0;
  std::size_t serviceAfter = 0;
  for (int i = 0; i < 100; ++i) {
    clientAfter = openDescriptors(client.process().pid());
    serviceAfter = openDescriptors(service.process().pid());
    if (clientAfter <= clientBefore + 2 && serviceAfter <= serviceBefore + 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(clientAfter, clientBefore + 2);
  EXPECT_LE(serviceAfter, serviceBefore + 2);
  // Under the sanitizer, on a loaded machine, the client may still be
  // working through the last of the 10,000 opens and closes: a minute.
  std::string echoed;
  for (int attempt = 0; attempt < 6 && echoed.empty(); ++attempt) {
    echoed = rawExchange(*client.tcpPort(), "still here", 10s);
  }
  EXPECT_EQ(echoed, "still here");
}

TEST(Faults, SlowlorisAndANeverReadingVisitorLeaveAnotherTunnelAlone) {
  LocalHttpServer local([](const RecordedRequest& request) {
    if (request.target == "/big") return reply(200, std::string(32u << 20, 'b'));
    return reply(200, "ok");
  });
  ServiceProcess service({"--max-connections-per-address", "1000"});
  ClientProcess attacked(service, local.port());
  ClientProcess other(service, local.port());

  // 200 connections that send a request head a byte at a time, and one that
  // asks for 32 MiB and never reads.
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) slow.push_back(connectTo(service.port()));
  const std::string head = "GET / HTTP/1.1\r\nHost: " + hostOf(attacked.url()) + "\r\n";
  int stuck = connectTo(service.port());
  const std::string big = "GET /big HTTP/1.1\r\nHost: " + hostOf(attacked.url()) + "\r\n\r\n";
  ASSERT_EQ(::send(stuck, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));

  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (std::size_t at = 0; !done && at < head.size(); ++at) {
      for (int fd : slow) (void)::send(fd, head.data() + at, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  // Meanwhile the other tunnel answers every request, each well within a
  // second (a generous bound: it takes milliseconds when all is well).
  for (int i = 0; i < 30; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto result = curl(other.url() + "/");
    EXPECT_EQ(statusOf(result), 200) << "request " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "request " << i;
  }
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  ::close(stuck);
}

TEST(Secrets, TheOutputCheckCatchesEachKindOfLeak) {
  const std::string project = "0123abcd-4567-89ab-cdef-0123456789ab";
  SecretRules rules{{"team-key-1", "proxy-pass"}, project};
  EXPECT_TRUE(secretLeaks("Dashboard: http://x/dashboard?token=" + project + "\nall well\n", rules)
                  .empty());
  for (const std::string& leaked :
       {std::string("registered with team-key-1\n"), std::string("dial http://u:proxy-pass@p\n"),
        std::string("project " + project + "\n"), std::string("resume ") + std::string(64, 'a')}) {
    EXPECT_EQ(secretLeaks(leaked, rules).size(), 1u) << leaked;
  }
}

TEST(Secrets, NoSecretReachesAnyOutputOnTheWaysTheyTravel) {
  // An API key, a proxy password on a dial that fails, a resume secret in
  // use, a dashboard in use: the harness checks both processes' whole
  // output when they end.
  TempDir dir;
  std::ofstream(dir / "keys") << "team-key-1\n";
  LocalHttpServer local([](const RecordedRequest&) { return reply(200, "ok"); });
  ServiceProcess service({"--api-keys", dir / "keys"});
  LinkRelay relay(service.port());
  ClientProcess client("127.0.0.1:" + std::to_string(relay.port()), local.port(),
                       {"--api-key", "team-key-1", "--reconnect"},
                       {{"HTTPS_PROXY", "http://user:proxy-pass-42@127.0.0.1:9"}});
  EXPECT_EQ(statusOf(curl(client.url() + "/")), 200);
  EXPECT_EQ(statusOf(curl("http://" + service.domain() + "/dashboard?token=" + client.projectId())),
            200);
  relay.cut();
  EXPECT_TRUE(client.process().waitForOutput("✓ Reconnected", 10s));

  // A dial through the proxy, which fails, names the proxy but not its password.
  Subprocess::Options options;
  options.program = testsupport::brivvoBinary();
  options.args = {"tunnel", "--port", "3000"};
  options.env = testsupport::minimalEnvironment(dir.path());
  options.env["BRIVVO_SERVER"] = "tunnel.invalid:7800";
  options.env["HTTPS_PROXY"] = "http://user:proxy-pass-42@127.0.0.1:9";
  auto failing = spawn(options);
  auto result = failing->wait(20s);
  EXPECT_NE(result.exitStatus, 0);
  EXPECT_THAT(result.err, HasSubstr("proxy"));
  EXPECT_TRUE(secretLeaks(result.out + result.err, SecretRules{{"proxy-pass-42"}, ""}).empty())
      << result.err;
}

}  // namespace
}  // namespace brivvo::servertest
