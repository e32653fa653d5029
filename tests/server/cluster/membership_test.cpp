// A node's membership of a cluster as registrations meet it, against a real
// redis-server on loopback: what a fresh registration claims, a resume
// taken over from a node that is gone, and what a refused admission gives
// back.

#include "server/cluster/membership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <set>
#include <sstream>

#include "server/awaiting.h"
#include "server/harness.h"
#include "server/quiet_peer.h"
#include "server/scripted_client.h"
#include "util/hex.h"
#include "util/sha256.h"

namespace brivvo::servertest {
namespace {

using server::AdmittedLink;
using server::Cluster;
using server::ClusterMembership;
using server::LinkRefusal;
using server::Registration;
using ::testing::StartsWith;

using Admission = std::variant<AdmittedLink, LinkRefusal>;

server::ClusterSettings settingsFor(std::uint16_t redisPort, std::string address) {
  server::ClusterSettings settings;
  settings.redis = server::RedisAddress{"127.0.0.1", redisPort, 0, {}, {}};
  settings.nodeAddress = std::move(address);
  settings.nodeTtl = 300ms;
  settings.claimTtl = 60'000ms;
  settings.keepOffline = 60'000ms;
  return settings;
}

std::string digestOf(const std::string& secret) { return hexOf(sha256(secret)); }

std::string resumeSecretOf(const std::string& reply) {
  return std::string(boost::json::parse(reply).at("extensions").at("resume").as_string());
}

asio::awaitable<bool> claimedBy(Cluster& cluster, Cluster::Claim claim) {
  auto claimed = co_await cluster.claim(claim);
  co_return claimed.ok() && *claimed;
}

// Where another node finds a tunnel; nothing when it could not ask.
asio::awaitable<std::optional<Cluster::Location>> routeFrom(Cluster& cluster, std::string name) {
  auto route = co_await cluster.route(name);
  if (!route) co_return std::nullopt;
  co_return *route;
}

asio::awaitable<bool> leaving(Cluster& cluster) {
  co_await cluster.leave();
  co_return true;
}

asio::awaitable<std::optional<LinkRefusal>> preparing(ClusterMembership& membership,
                                                      Registration registration,
                                                      ClusterMembership::Prepared& prepared) {
  co_return co_await membership.prepare(registration, "127.0.0.1", prepared);
}

// A node of a cluster (its service, its part in Redis, its membership) and
// one more node beside it, on one io_context.
class Membership : public ::testing::Test {
 protected:
  void SetUp() override { start(server::ServerOptions{}); }
  void start(server::ServerOptions options) {
    const std::uint16_t first = freeLoopbackPort();
    options.tcpPorts = server::PortRange{first, static_cast<std::uint16_t>(first + 9)};
    stopAll();
    service_ = std::make_shared<server::Service>(ioc_.get_executor(), options, "localhost:7800",
                                                 std::nullopt);
    cluster_ =
        std::make_shared<Cluster>(ioc_.get_executor(), settingsFor(redis_.port(), "127.0.0.1:1"));
    membership_ = std::make_unique<ClusterMembership>(service_, cluster_, "a secret");
    cluster_->start();
    ASSERT_TRUE(runUntil(
        ioc_, [&] { return cluster_->mayClaim(); }, 3s));
  }
  void TearDown() override { stopAll(); }
  void stopAll() {
    if (!service_) return;
    asio::post(ioc_, [service = service_, cluster = cluster_] {
      service->stop();
      cluster->stop();
    });
    EXPECT_TRUE(awaitDone(ioc_, service_->stopped()));
    EXPECT_TRUE(awaitDone(ioc_, cluster_->stopped()));
    membership_.reset();
    service_.reset();
    cluster_.reset();
  }

  // Another node of the cluster, started.
  std::unique_ptr<Cluster> otherNode() {
    auto node =
        std::make_unique<Cluster>(ioc_.get_executor(), settingsFor(redis_.port(), "127.0.0.2:2"));
    node->start();
    EXPECT_TRUE(runUntil(
        ioc_, [&] { return node->mayClaim(); }, 3s));
    return node;
  }

  Admission admit(Registration registration, const std::string& peerAddress = "127.0.0.1") {
    auto peer = std::make_shared<QuietPeer>(ioc_.get_executor());
    auto admitted = await(ioc_, membership_->admit(peer, registration, peerAddress));
    return admitted.value_or(Admission{LinkRefusal{"the admission did not end", 0}});
  }

  // A key's value in Redis; empty when there is none.
  std::string get(const std::string& key) {
    std::string value = redis_.command({"GET", key});
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  // The keys of the tunnels' claims and what lives beside them.
  std::set<std::string> tunnelKeys() {
    std::istringstream lines(redis_.command({"KEYS", "brivvo:*"}));
    std::set<std::string> keys;
    for (std::string key; std::getline(lines, key);) {
      if (key.rfind("brivvo:node:", 0) != 0 && key != "brivvo:epoch") keys.insert(key);
    }
    return keys;
  }
  // Lets what was sent without waiting for its answer reach Redis.
  void settleDown() { runFor(ioc_, 100ms); }

  RedisProcess redis_;
  asio::io_context ioc_;
  std::shared_ptr<server::Service> service_;
  std::shared_ptr<Cluster> cluster_;
  std::unique_ptr<ClusterMembership> membership_;
};

Registration registrationFor(const std::string& projectId, bool tcp) {
  Registration registration;
  registration.projectId = projectId;
  registration.localPort = 3000;
  registration.tcp = tcp;
  return registration;
}

TEST_F(Membership, AFreshRegistrationClaimsItsNameAndPortAcrossTheCluster) {
  const std::string project = freshProjectId();
  Admission admitted = admit(registrationFor(project, /*tcp=*/true));
  ASSERT_TRUE(std::holds_alternative<AdmittedLink>(admitted))
      << std::get<LinkRefusal>(admitted).reason;
  const AdmittedLink& link = std::get<AdmittedLink>(admitted);
  const std::string name = link.link->name();
  ASSERT_TRUE(link.link->tcpPort());
  const std::uint16_t port = *link.link->tcpPort();
  EXPECT_EQ(service_->findTunnel(name), link.link);
  EXPECT_TRUE(service_->tcpPorts().listensOn(port));
  EXPECT_TRUE(cluster_->holds(name));

  const std::string claim = get("brivvo:name:" + name);
  EXPECT_THAT(claim, StartsWith(cluster_->nodeId() + " "));
  EXPECT_EQ(get("brivvo:port:" + std::to_string(port)), claim) << "the port goes with the name";
  EXPECT_EQ(get("brivvo:project:" + digestOf(project)), name);
  const auto record =
      server::parseResumeRecord(get("brivvo:resume:" + digestOf(resumeSecretOf(link.reply))));
  ASSERT_TRUE(record) << "the reply's resume secret finds the tunnel";
  EXPECT_EQ(record->name, name);
  EXPECT_EQ(record->tcpPort, port);

  // Another node finds the tunnel here, and cannot have its name.
  std::unique_ptr<Cluster> other = otherNode();
  auto route = await(ioc_, routeFrom(*other, name));
  ASSERT_TRUE(route && *route);
  EXPECT_EQ((*route)->kind, Cluster::Location::Kind::node);
  EXPECT_EQ((*route)->address, "127.0.0.1:1");
  Cluster::Claim same;
  same.name = name;
  same.resumeDigest = std::string(64, 'c');
  auto claimedElsewhere = await(ioc_, claimedBy(*other, same));
  EXPECT_EQ(claimedElsewhere, false);
  asio::post(ioc_, [&] { other->stop(); });
  EXPECT_TRUE(awaitDone(ioc_, other->stopped()));
}

// A node that went away left a tunnel claimed; its client resumes here: the
// tunnel is taken over with a higher epoch, name and public TCP port, and
// its client keeps its resume secret.
TEST_F(Membership, AResumeIsAdoptedFromANodeThatIsGone) {
  std::unique_ptr<Cluster> gone = otherNode();
  Registration registration = registrationFor(freshProjectId(), /*tcp=*/true);
  registration.resume = "the resume secret of held";
  const std::uint16_t port = freeLoopbackPort();
  Cluster::Claim held;
  held.name = "held";
  held.tcpPort = port;
  held.resumeDigest = digestOf(registration.resume);
  held.projectDigest = digestOf(registration.projectId);
  held.record.name = "held";
  held.record.tcpPort = port;
  held.record.projectDigest = held.projectDigest;
  held.record.owner = hexOf("address 127.0.0.1");
  held.record.tcp = true;
  ASSERT_EQ(await(ioc_, claimedBy(*gone, held)), true);
  const std::string before = get("brivvo:name:held");
  ASSERT_EQ(await(ioc_, leaving(*gone)), true);

  Admission admitted = admit(registration);
  ASSERT_TRUE(std::holds_alternative<AdmittedLink>(admitted))
      << std::get<LinkRefusal>(admitted).reason;
  const AdmittedLink& link = std::get<AdmittedLink>(admitted);
  EXPECT_EQ(link.link->name(), "held");
  EXPECT_EQ(link.link->tcpPort(), port);
  EXPECT_TRUE(service_->tcpPorts().listensOn(port));
  EXPECT_EQ(service_->findTunnel("held"), link.link);
  EXPECT_TRUE(cluster_->holds("held"));
  EXPECT_EQ(resumeSecretOf(link.reply), registration.resume);

  const std::string after = get("brivvo:name:held");
  EXPECT_THAT(after, StartsWith(cluster_->nodeId() + " "));
  const auto epochOf = [](const std::string& value) {
    return std::stoull(value.substr(value.find(' ') + 1));
  };
  EXPECT_GT(epochOf(after), epochOf(before));
  EXPECT_EQ(get("brivvo:port:" + std::to_string(port)), after);
}

// A registration refused after the cluster gave it something gives it all
// back, and nothing that belongs to the tunnels that stay: a fresh name and
// port claimed for it, or a tunnel taken over for its resume.
TEST_F(Membership, ARefusedAdmissionGivesBackWhatItWasGiven) {
  server::ServerOptions options;
  options.maxTunnelsPerKey = 1;
  start(options);
  const std::string project = freshProjectId();
  Admission first = admit(registrationFor(project, /*tcp=*/true));
  ASSERT_TRUE(std::holds_alternative<AdmittedLink>(first));
  const std::string name = std::get<AdmittedLink>(first).link->name();
  const std::uint16_t port = *std::get<AdmittedLink>(first).link->tcpPort();
  settleDown();
  const std::set<std::string> kept = tunnelKeys();
  ASSERT_EQ(kept.size(), 4u) << "name, port, resume record, project";

  struct Case {
    std::string what;
    std::string projectId;
    std::string peerAddress;
  };
  const Case cases[] = {
      {"past the cap of its address", freshProjectId(), "127.0.0.1"},
      {"with a project ID another tunnel has", project, "127.0.0.2"},
  };
  for (const Case& c : cases) {
    Admission refused = admit(registrationFor(c.projectId, /*tcp=*/true), c.peerAddress);
    ASSERT_TRUE(std::holds_alternative<LinkRefusal>(refused)) << c.what;
    settleDown();
    EXPECT_EQ(tunnelKeys(), kept) << c.what;
    EXPECT_EQ(get("brivvo:project:" + digestOf(project)), name) << c.what;
    EXPECT_EQ(service_->tunnelCount(), 1u) << c.what;
    for (std::uint16_t p = options.tcpPorts.first; p <= options.tcpPorts.last; ++p) {
      EXPECT_EQ(service_->tcpPorts().listensOn(p), p == port) << c.what << ": port " << p;
    }
  }

  // A tunnel taken over for a resume that is then refused goes again: from
  // this node and from the shared registry.
  std::unique_ptr<Cluster> gone = otherNode();
  Registration resuming = registrationFor(freshProjectId(), false);
  resuming.resume = "the resume secret of adopted";
  Cluster::Claim adopted;
  adopted.name = "adopted";
  adopted.resumeDigest = digestOf(resuming.resume);
  adopted.projectDigest = digestOf(resuming.projectId);
  adopted.record.name = "adopted";
  adopted.record.projectDigest = adopted.projectDigest;
  adopted.record.owner = hexOf("address 127.0.0.1");
  ASSERT_EQ(await(ioc_, claimedBy(*gone, adopted)), true);
  ASSERT_EQ(await(ioc_, leaving(*gone)), true);
  ClusterMembership::Prepared prepared;
  auto refusal = await(ioc_, preparing(*membership_, resuming, prepared));
  ASSERT_TRUE(refusal && !*refusal);
  ASSERT_EQ(prepared.adopted, "adopted");
  EXPECT_TRUE(service_->holdsOffline("adopted"));
  EXPECT_THAT(get("brivvo:name:adopted"), StartsWith(cluster_->nodeId() + " "));
  membership_->settle(prepared, /*admitted=*/false, /*usedFresh=*/false);
  settleDown();
  EXPECT_FALSE(service_->holdsOffline("adopted"));
  EXPECT_FALSE(cluster_->holds("adopted"));
  EXPECT_EQ(tunnelKeys(), kept);
}

}  // namespace
}  // namespace brivvo::servertest
