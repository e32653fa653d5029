// A tunnel never dies in silence, end to end with the real executables on
// loopback: a lost link is told and ends the client (status 1), a silent one
// is found by the keep-alive, and with --reconnect the client comes back on
// the same URL and TCP port, or says that the URL changed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include "harness.h"
#include "scripted_client.h"
#include "support/fake_tunnel_service.h"
#include "support/link_relay.h"
#include "support/local_http_server.h"
#include "support/local_tcp_server.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using testing::LinkRelay;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::RecordedRequest;

LocalHttpResponse hello(const RecordedRequest&) {
  LocalHttpResponse response;
  response.body = "hello";
  return response;
}

std::string relayAddress(const LinkRelay& relay) {
  return "127.0.0.1:" + std::to_string(relay.port());
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The client's one line about the loss, with the logger's time prefix.
const char* kTimePrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(LinkLoss, TheClientSaysWhyAndExitsWithStatus1) {
  LocalHttpServer local(hello);
  struct Case {
    const char* name;
    std::function<void(ServiceProcess&, LinkRelay&)> lose;
    std::string said;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"the service closes the link",
       [](ServiceProcess& service, LinkRelay&) { service.process().sendSignal(SIGTERM); },
       "tunnel closed by the service: the service is stopping", 1500ms},
      {"the service is killed",
       [](ServiceProcess& service, LinkRelay&) { service.process().sendSignal(SIGKILL); },
       "connection to the service lost: ", 1500ms},
      {"the network goes silent", [](ServiceProcess&, LinkRelay& relay) { relay.stall(); },
       "connection to the service lost: no answer for 600ms", 3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service;
    LinkRelay relay(service.port());
    ClientProcess client(relayAddress(relay), local.port(), {},
                         {{"BRIVVO_TEST_KEEPALIVE_MS", "300"}});
    // Alive and idle for longer than the keep-alive: nothing happens.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(statusOf(curl(client.url() + "/")), 200);
    const auto lost = std::chrono::steady_clock::now();
    c.lose(service, relay);
    auto ended = client.process().wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - lost, c.within);
    EXPECT_EQ(ended.exitStatus, 1);
    EXPECT_THAT(ended.err, HasSubstr(c.said));
    EXPECT_THAT(ended.err, ::testing::ContainsRegex(kTimePrefix + std::string(c.said)));
    EXPECT_THAT(ended.err, Not(HasSubstr("Usage:")));
  }
}

TEST(LinkLoss, StopSignalsStillEndTheClientWithStatus0) {
  LocalHttpServer local(hello);
  ServiceProcess service;
  for (int signal : {SIGINT, SIGTERM}) {
    for (bool reconnect : {false, true}) {
      ClientProcess client(
          service, local.port(),
          reconnect ? std::vector<std::string>{"--reconnect"} : std::vector<std::string>{});
      client.process().sendSignal(signal);
      auto ended = client.process().wait(5s);
      EXPECT_EQ(ended.exitStatus, 0) << signal << " " << reconnect << ended.err;
      EXPECT_EQ(ended.err, "");
    }
  }
}

TEST(Reconnect, ACutLinkComesBackOnTheSameUrlAndTcpPort) {
  LocalHttpServer local(hello);
  testing::LocalTcpServer localTcp({.echo = true});
  ServiceProcess service({"--tcp-ports", std::to_string(freeLoopbackPort())});
  LinkRelay relay(service.port());
  ClientProcess client(relayAddress(relay), local.port(), {"--reconnect"});
  ClientProcess tcpClient(relayAddress(relay), localTcp.port(), {"--reconnect", "--tcp"});
  ASSERT_TRUE(tcpClient.tcpPort());
  EXPECT_EQ(statusOf(curl(client.url() + "/")), 200);

  // A visitor keeps asking across the cut: failures during the gap only.
  std::atomic<bool> cutDone{false};
  std::atomic<int> failuresAfterBack{0};
  std::atomic<bool> back{false};
  std::thread visitor([&] {
    while (!cutDone || !back) {
      // Only a request started after the client was back must succeed.
      const bool startedBack = back;
      int status = statusOf(curl(client.url() + "/", {"--max-time", "2"}));
      if (startedBack && status != 200) ++failuresAfterBack;
      std::this_thread::sleep_for(50ms);
    }
    for (int i = 0; i < 10; ++i) {
      if (statusOf(curl(client.url() + "/")) != 200) ++failuresAfterBack;
    }
  });
  std::this_thread::sleep_for(300ms);
  const auto cut = std::chrono::steady_clock::now();
  relay.cut();
  cutDone = true;
  const bool sameUrl = client.process().waitForOutput("✓ Reconnected: " + client.url(), 5s);
  back = true;
  EXPECT_TRUE(sameUrl) << client.process().outSoFar() << client.process().errSoFar();
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 2s);
  visitor.join();
  EXPECT_EQ(failuresAfterBack, 0);
  EXPECT_THAT(client.process().errSoFar(), HasSubstr("connection to the service lost: "));

  // The TCP tunnel is back on its port, which reaches the local server.
  EXPECT_TRUE(tcpClient.process().waitForOutput("✓ Reconnected: ", 5s));
  EXPECT_THAT(tcpClient.process().outSoFar(), Not(HasSubstr("TCP Port changed")));
  EXPECT_EQ(rawExchange(*tcpClient.tcpPort(), "ping", 1s), "ping");
}

// A stop while the client is dialling its way back ends it at once: the dial
// is cancelled, not waited for (a service that accepts and never answers
// would hold it for the dial's whole limit).
TEST(Reconnect, ALinkComingBackUnderLoadIsGivenNothingBeforeItsTakeUp) {
  // Requests arrive every moment: the resumed link must not be given one
  // before its client took up streaming, or the two ends would frame the
  // exchange differently and the link would be cut again at once. Three
  // cuts, each a chance for that.
  LocalHttpServer local(hello);
  ServiceProcess service({"--quiet"});
  LinkRelay relay(service.port());
  ClientProcess client(relayAddress(relay), local.port(), {"--reconnect"},
                       {{"BRIVVO_TEST_KEEPALIVE_MS", "300"}});
  auto load = spawn({"/usr/bin/wrk",
                     {"-t2", "-c16", "-d8s", "-H", "Host: " + hostOf(client.url()),
                      "http://127.0.0.1:" + std::to_string(service.port()) + "/"},
                     testsupport::minimalEnvironment("/nonexistent"),
                     ""});
  for (std::size_t cut = 1; cut <= 3; ++cut) {
    std::this_thread::sleep_for(1s);
    relay.cut();
    const auto back = std::chrono::steady_clock::now() + 5s;
    while (countOf(client.process().outSoFar(), "Reconnected: " + client.url()) < cut &&
           std::chrono::steady_clock::now() < back) {
      (void)client.process().readLine(100ms);  // reads what the client printed meanwhile
    }
    ASSERT_EQ(countOf(client.process().outSoFar(), "Reconnected: " + client.url()), cut);
  }
  (void)load->wait(20s);
  const std::string log = service.log();
  EXPECT_THAT(log, Not(HasSubstr("protocol violation")));
  EXPECT_EQ(countOf(log, " resumed from "), 3u);
  EXPECT_EQ(bodyOf(curl(client.url() + "/")), "hello");
}

TEST(Reconnect, AStopWhileDiallingBackEndsTheClientAtOnce) {
  LocalHttpServer local(hello);
  ServiceProcess service;
  testing::FakeTunnelService silent({.mode = testing::FakeTunnelService::Mode::neverAnswer});
  LinkRelay relay(service.port());
  ClientProcess client(relayAddress(relay), local.port(), {"--reconnect"});
  relay.retarget(silent.port());
  relay.cut();
  // The client is back in a dial once the silent service has its connection.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (silent.connectionsAccepted() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(silent.connectionsAccepted(), 0);
  std::this_thread::sleep_for(200ms);
  const auto stopped = std::chrono::steady_clock::now();
  client.process().sendSignal(SIGINT);
  auto ended = client.process().wait(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  EXPECT_THAT(ended.err, Not(HasSubstr("reconnect attempt")));
}

TEST(Reconnect, ARestartedServiceGivesANewUrlAndTheClientSaysSo) {
  LocalHttpServer local(hello);
  auto first = std::make_unique<ServiceProcess>();
  LinkRelay relay(first->port());
  ClientProcess client(relayAddress(relay), local.port(), {"--reconnect"});
  const std::string oldUrl = client.url();
  first->process().sendSignal(SIGKILL);
  (void)first->process().wait(5s);
  ServiceProcess second;
  relay.retarget(second.port());
  ASSERT_TRUE(client.process().waitForOutput("URL changed", 10s))
      << client.process().outSoFar() << client.process().errSoFar();
  std::smatch match;
  const std::string out = client.process().outSoFar();
  ASSERT_TRUE(std::regex_search(out, match, std::regex("URL changed[^:]*: (\\S+)")));
  const std::string newUrl = match[1];
  EXPECT_NE(newUrl, oldUrl);
  EXPECT_EQ(bodyOf(curl(newUrl + "/")), "hello");
}

TEST(Reconnect, TheProjectIdAloneNeverTakesTheTunnel) {
  LocalHttpServer local(hello);
  ServiceProcess service;
  ClientProcess client(service, local.port(), {"--reconnect"});
  ASSERT_FALSE(client.projectId().empty());
  // Someone who read the dashboard link registers with its project ID,
  // without a secret or with a wrong one: refused, with a reason.
  for (const std::string& extra :
       {std::string(), std::string(R"("resume":")") + std::string(64, '0') + "\","}) {
    ScriptedClient intruder(service.address());
    auto reply = intruder.registerWith(R"({"local_port":"1",)" + extra + R"("project_id":")" +
                                       client.projectId() + R"("})");
    EXPECT_EQ(reply, std::nullopt);
  }
  EXPECT_THAT(service.log(), HasSubstr("refused: this project ID belongs to another tunnel"));
  // The tunnel itself was never disturbed.
  EXPECT_EQ(bodyOf(curl(client.url() + "/")), "hello");
  EXPECT_THAT(client.process().outSoFar(), Not(HasSubstr("Reconnected")));
  EXPECT_THAT(service.log(), Not(HasSubstr(client.projectId())));
}

}  // namespace
}  // namespace brivvo::servertest
