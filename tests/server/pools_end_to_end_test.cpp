// Pools, end to end with the real executables on loopback: clients of one
// API key sharing a name, the load spread over them, strangers refused; a
// rolling restart of every member under load losing nothing; a member
// killed under load costing at most what it had in hand; and one client's
// several links.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <csignal>
#include <fstream>
#include <thread>

#include "harness.h"
#include "support/local_http_server.h"
#include "support/local_tcp_server.h"

namespace brivvo::servertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LocalHttpResponse;
using testing::LocalHttpServer;
using testing::RecordedRequest;

LocalHttpServer answering(std::string body, std::chrono::milliseconds delay = {}) {
  return LocalHttpServer([body, delay](const RecordedRequest&) {
    LocalHttpResponse response;
    response.body = body;
    response.delay = delay;
    return response;
  });
}

// What pool_load.py counted.
struct Load {
  std::int64_t ok = 0;
  std::int64_t errors = 0;
  std::map<std::string, std::int64_t> bad;
  std::map<std::string, std::int64_t> bodies;
};

std::unique_ptr<Subprocess> startLoad(const ServiceProcess& service, const std::string& url,
                                      double seconds, int threads,
                                      const std::string& method = "GET") {
  return startScript("pool_load.py", {std::to_string(service.port()), hostOf(url),
                                      std::to_string(seconds), std::to_string(threads), method});
}

Load loadResult(Subprocess& load) {
  const ProcessResult result = load.wait(60s);
  std::string text = result.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string line = text.substr(text.rfind('\n') + 1);
  const boost::json::object totals = boost::json::parse(line).as_object();
  Load out;
  out.ok = totals.at("ok").as_int64();
  out.errors = totals.at("errors").as_int64();
  for (const auto& [status, count] : totals.at("bad").as_object()) {
    out.bad[std::string(status)] = count.as_int64();
  }
  for (const auto& [body, count] : totals.at("bodies").as_object()) {
    out.bodies[std::string(body)] = count.as_int64();
  }
  return out;
}

struct KeyedService {
  TempDir dir;
  std::unique_ptr<ServiceProcess> service;
  KeyedService() {
    std::ofstream(dir / "keys") << "alice-key-1\nbob-key-2\n";
    service =
        std::make_unique<ServiceProcess>(std::vector<std::string>{"--api-keys", dir / "keys"});
  }
};

const std::vector<std::string> kMember{"--api-key", "alice-key-1", "--name", "shop", "--pool"};

TEST(Pools, MembersOfOneKeyShareTheLoadAndNobodyElseGetsIn) {
  KeyedService keyed;
  ServiceProcess& service = *keyed.service;
  LocalHttpServer a = answering("a");
  LocalHttpServer b = answering("b");
  ClientProcess first(service, a.port(), kMember);
  ClientProcess second(service, b.port(), kMember);
  EXPECT_EQ(second.url(), first.url());
  EXPECT_THAT(service.log(), HasSubstr("joined its pool (2 links)"));

  auto load = startLoad(service, first.url(), 3, 4);
  const Load done = loadResult(*load);
  EXPECT_EQ(done.errors, 0);
  EXPECT_TRUE(done.bad.empty());
  ASSERT_GT(done.ok, 1000);
  for (const char* member : {"a", "b"}) {
    const double share = static_cast<double>(done.bodies.at(member)) / static_cast<double>(done.ok);
    EXPECT_GE(share, 0.4) << member;
    EXPECT_LE(share, 0.6) << member;
  }

  // The dashboard lists both links and which one served each row; the
  // metrics count each link's requests.
  const std::string feed =
      curl("http://" + service.domain() + "/dashboard/events?token=" + first.projectId(),
           {"--max-time", "1"})
          .out;
  EXPECT_THAT(
      feed,
      ::testing::ContainsRegex(
          R"("links":\[\{"client":"127.0.0.1","link":1,"requests":[0-9]+,"state":"serving"\},)"
          R"(\{"client":"127.0.0.1","link":2,"requests":[0-9]+,"state":"serving"\}\])"));
  EXPECT_THAT(feed, ::testing::ContainsRegex(R"("id":[0-9]+,"link":2,"method":"GET")"));
  const std::string metrics = bodyOf(curl("http://" + service.domain() + "/metrics"));
  for (const char* link : {"1", "2"}) {
    EXPECT_THAT(metrics,
                ::testing::ContainsRegex(
                    std::string("brivvo_pool_link_requests_total\\{tunnel=\"shop\",link=\"") +
                    link + "\"\\} [0-9]{3,}"));
  }

  // Without --pool the name is taken, as for any second client; another
  // key's pool member is refused the name outright.
  const ProcessResult alone =
      runClient(service.address(), a.port(), {"--api-key", "alice-key-1", "--name", "shop"});
  EXPECT_EQ(alone.exitStatus, 1);
  EXPECT_THAT(alone.err, HasSubstr("the name shop is taken"));
  const ProcessResult stranger = runClient(service.address(), a.port(),
                                           {"--api-key", "bob-key-2", "--name", "shop", "--pool"});
  EXPECT_EQ(stranger.exitStatus, 1);
  EXPECT_THAT(stranger.err, HasSubstr("the name shop is reserved for another API key"));
}

TEST(Pools, ARollingRestartUnderLoadLosesNoRequest) {
  KeyedService keyed;
  ServiceProcess& service = *keyed.service;
  // Answers slow enough that every member has requests in hand when it is
  // stopped, and a load fast enough that a member joining gets requests at
  // once: wrk, as users measure it.
  LocalHttpServer a = answering("a", 2ms);
  LocalHttpServer b = answering("b", 2ms);
  std::vector<std::string> member = kMember;
  member.insert(member.end(), {"--drain-timeout", "10"});
  auto first = std::make_unique<ClientProcess>(service, a.port(), member);
  auto second = std::make_unique<ClientProcess>(service, b.port(), member);
  const std::string url = first->url();

  auto load = spawn({"/usr/bin/wrk",
                     {"-t2", "-c32", "-d6s", "-H", "Host: " + hostOf(url),
                      "http://127.0.0.1:" + std::to_string(service.port()) + "/"},
                     testsupport::minimalEnvironment("/nonexistent"),
                     ""});
  for (int round = 0; round < 2; ++round) {
    for (auto* slot : {&first, &second}) {
      std::this_thread::sleep_for(1s);
      const std::uint16_t port = slot == &first ? a.port() : b.port();
      (*slot)->process().sendSignal(SIGTERM);
      const ProcessResult stopped = (*slot)->process().wait(15s);
      EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
      EXPECT_THAT(stopped.err, HasSubstr("draining"));
      *slot = std::make_unique<ClientProcess>(service, port, member);
      EXPECT_EQ((*slot)->url(), url);
    }
  }
  const ProcessResult done = load->wait(30s);
  EXPECT_THAT(done.out, ::testing::ContainsRegex("[0-9]{4,} requests in"));
  EXPECT_THAT(done.out, ::testing::Not(HasSubstr("Non-2xx")));
  EXPECT_THAT(done.out, ::testing::Not(HasSubstr("Socket errors")));
  // A member that joins under load is given requests only once its client
  // took up its extensions.
  EXPECT_THAT(service.log(), ::testing::Not(HasSubstr("protocol violation")));
}

TEST(Pools, AKilledMemberCostsAtMostWhatItHadAndThePoolGoesOn) {
  KeyedService keyed;
  ServiceProcess& service = *keyed.service;
  LocalHttpServer a = answering("a", 20ms);
  LocalHttpServer b = answering("b", 20ms);
  ClientProcess first(service, a.port(), kMember);
  const int threads = 8;
  // GETs the lost member had not answered go to the other one, once: none
  // fails. A POST it had in hand is never sent twice: it fails, and nothing
  // beyond one request per visitor connection can have been in hand.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto second = std::make_unique<ClientProcess>(service, b.port(), kMember);
    auto load = startLoad(service, first.url(), 3, threads, method);
    std::this_thread::sleep_for(1500ms);
    second->process().sendSignal(SIGKILL);
    (void)second->process().wait(5s);
    const Load done = loadResult(*load);
    std::int64_t failed = done.errors;
    for (const auto& [status, count] : done.bad) failed += count;
    if (std::string(method) == "GET") {
      EXPECT_EQ(failed, 0);
    } else {
      EXPECT_LE(failed, threads);
      for (const auto& [status, count] : done.bad) EXPECT_EQ(status, "502");
    }
    EXPECT_GT(done.bodies.count("a") ? done.bodies.at("a") : 0, 0);
    // Served on by the one left.
    EXPECT_EQ(bodyOf(curl(first.url() + "/")), "a");
  }
}

TEST(Pools, ATcpPoolSharesItsPublicPortAndOutlivesAMember) {
  KeyedService keyed;
  ServiceProcess& service = *keyed.service;
  testing::LocalTcpServer a(testing::LocalTcpServer::Options{true});
  testing::LocalTcpServer b(testing::LocalTcpServer::Options{true});
  std::vector<std::string> member = kMember;
  member.push_back("--tcp");
  ClientProcess first(service, a.port(), member);
  auto second = std::make_unique<ClientProcess>(service, b.port(), member);
  ASSERT_TRUE(first.tcpPort());
  const std::uint16_t port = *first.tcpPort();
  EXPECT_EQ(second->tcpPort(), port);
  // Each connection goes to one member, whole; both members get some.
  for (int i = 0; i < 20; ++i) {
    const std::string line = "ping " + std::to_string(i) + "\n";
    EXPECT_EQ(tcpExchange("127.0.0.1", port, line, line.size()), line);
  }
  EXPECT_GT(a.connectionsAccepted(), 0u);
  EXPECT_GT(b.connectionsAccepted(), 0u);
  // One member gone, the port is the other's alone, with nothing refused.
  second.reset();
  for (int i = 0; i < 10; ++i) {
    const std::string line = "after " + std::to_string(i) + "\n";
    EXPECT_EQ(tcpExchange("127.0.0.1", port, line, line.size()), line);
  }
}

TEST(Pools, AMemberTooBusyToTakeARequestLeavesItToAnother) {
  KeyedService keyed;
  ServiceProcess& service = *keyed.service;
  LocalHttpServer a = answering("a", 100ms);
  LocalHttpServer b = answering("b", 100ms);
  ClientProcess roomy(service, a.port(), kMember);
  // This member takes one request at a time and answers any other busy
  // (503), without its local server seeing it.
  ClientProcess cramped(service.address(), b.port(), kMember, {{"BRIVVO_TEST_MAX_REQUESTS", "1"}});
  auto load = startLoad(service, roomy.url(), 2, 8);
  const Load done = loadResult(*load);
  EXPECT_EQ(done.errors, 0);
  EXPECT_TRUE(done.bad.empty()) << done.bad.begin()->first << " " << done.bad.begin()->second;
  EXPECT_GT(done.bodies.count("b") ? done.bodies.at("b") : 0, 0);
  // No visitor sees the marker of a busy answer.
  const ProcessResult one = curl(roomy.url() + "/", {"-i"});
  EXPECT_THAT(one.out, Not(HasSubstr("Brivvo-Busy")));
}

TEST(Pools, AWebSocketOnADrainingMemberFinishesItsWork) {
  KeyedService keyed;
  ServiceProcess& service = *keyed.service;
  const std::uint16_t wsPort = freeLoopbackPort();
  auto echo = startPython({"serve", std::to_string(wsPort)});
  ASSERT_TRUE(echo->waitForOutput("ready", 10s)) << echo->errSoFar();
  std::vector<std::string> member = kMember;
  member.insert(member.end(), {"--drain-timeout", "10"});
  // Opened while the first member is alone, the WebSocket is its.
  auto first = std::make_unique<ClientProcess>(service, wsPort, member);
  auto visitor = startPython({"client", "ws://" + hostOf(first->url()) + "/room", "text:one",
                              "recv", "sleep:2", "text:two", "recv", "close:1000"});
  ASSERT_TRUE(visitor->waitForOutput("text one", 10s)) << visitor->errSoFar();
  ClientProcess second(service, wsPort, member);
  first->process().sendSignal(SIGTERM);
  // Draining, the first member serves its WebSocket on, and ends once it
  // has closed.
  const ProcessResult seen = visitor->wait(20s);
  EXPECT_EQ(seen.out, "connected\ntext one\ntext two\nclosed 1000\n") << seen.err;
  const ProcessResult stopped = first->process().wait(15s);
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("draining"));
  // New WebSockets go to the member that serves.
  auto later = startPython(
      {"client", "ws://" + hostOf(second.url()) + "/room", "text:three", "recv", "close:1000"});
  EXPECT_EQ(later->wait(20s).out, "connected\ntext three\nclosed 1000\n");
}

TEST(Pools, OneClientsLinksServeTogetherAndStopCleanly) {
  ServiceProcess service;
  LocalHttpServer local = answering("hello");
  ClientProcess client(service, local.port(), {"--links", "3"});
  EXPECT_THAT(client.process().outSoFar(), HasSubstr("✓ Links:    3"));
  EXPECT_THAT(service.log(), HasSubstr("joined its pool (3 links)"));
  auto load = startLoad(service, client.url(), 1, 6);
  const Load done = loadResult(*load);
  EXPECT_GT(done.ok, 100);
  EXPECT_EQ(done.errors, 0);
  // Without API keys only the client's own links, which prove it with the
  // tunnel's secret, join: anyone else asking to is refused the name.
  const std::string host = hostOf(client.url());
  const ProcessResult stranger = runClient(service.address(), local.port(),
                                           {"--name", host.substr(0, host.find('.')), "--pool"});
  EXPECT_EQ(stranger.exitStatus, 1);
  EXPECT_THAT(stranger.err, HasSubstr("is taken"));
  client.process().sendSignal(SIGTERM);
  const ProcessResult stopped = client.process().wait(15s);
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
}

}  // namespace
}  // namespace brivvo::servertest
