#include "server/cluster/membership.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/accept_loop.h"
#include "server/cluster/node_link.h"
#include "server/link/close_codes.h"
#include "server/rules/hosts.h"
#include "util/hex.h"
#include "util/host_port.h"
#include "util/log.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// How often a fresh name or port is drawn again when another node has it.
constexpr int kClaimAttempts = 8;
// How often the public TCP ports of other nodes are looked up.
constexpr std::chrono::milliseconds kMirrorPeriod{1000};

std::optional<Sha256Digest> digestOf(std::string_view hex) {
  auto bytes = unhex(hex);
  if (!bytes || bytes->size() != Sha256Digest{}.size()) return std::nullopt;
  Sha256Digest digest;
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

LinkRefusal unavailable(const std::string& why) {
  return LinkRefusal{"the shared tunnel registry is unavailable (" + why + "); try again shortly",
                     kCloseTryLater};
}

std::string projectDigestOf(const Registration& registration) {
  return registration.projectId.empty() ? std::string() : hexOf(sha256(registration.projectId));
}

}  // namespace

ClusterMembership::ClusterMembership(std::shared_ptr<Service> service,
                                     std::shared_ptr<Cluster> cluster, std::string secret)
    : service_(std::move(service)), cluster_(std::move(cluster)), secret_(std::move(secret)) {
  // Both outlive every task of the service: the node that holds this
  // membership stops them first.
  Service* tunnels = service_.get();
  Cluster* shared = cluster_.get();
  cluster_->onLost = [tunnels](const std::string& name) {
    tunnels->dropTunnel(name, "taken over by a link on another node");
  };
  service_->onReleased([shared](const std::string& name) { shared->release(name); });
  service_->requireGivenNames();
  Service* names = service_.get();
  service_->shareNames([shared, names](const std::string& name, const std::string& keyDigest) {
    shared->renewName(name, keyDigest, names->names().rules());
  });
}

asio::awaitable<std::variant<AdmittedLink, LinkRefusal>> ClusterMembership::admit(
    std::shared_ptr<net::WebSocketEndpoint> peer, Registration registration,
    std::string peerAddress) {
  Prepared prepared;
  std::optional<LinkRefusal> refused = co_await prepare(registration, peerAddress, prepared);
  if (refused) co_return *refused;
  const bool fresh = prepared.claimed;
  auto admitted = service_->admit(peer, std::move(registration), peerAddress,
                                  fresh ? &prepared.fresh : nullptr);
  const bool ok = std::holds_alternative<AdmittedLink>(admitted);
  // The claim went to the tunnel when it was admitted as a fresh one.
  const bool usedFresh =
      ok && fresh && std::get<AdmittedLink>(admitted).link->name() == prepared.fresh.name;
  settle(prepared, ok, usedFresh);
  co_return admitted;
}

asio::awaitable<std::optional<LinkRefusal>> ClusterMembership::prepare(
    const Registration& registration, std::string peerAddress, Prepared& prepared) {
  if (auto refused = service_->gate(registration, peerAddress)) co_return refused;
  if (!cluster_->mayClaim()) co_return unavailable(cluster_->whyNoClaims());
  // Resumed here, or one more link of a pool here: nothing changes across
  // the cluster.
  if (service_->registry().wouldResume(registration, std::chrono::steady_clock::now()) ||
      service_->registry().wouldJoin(registration, tunnelOwner(registration, peerAddress))) {
    co_return std::nullopt;
  }
  std::optional<LinkRefusal> unreserved = co_await reserveName(registration);
  if (unreserved) co_return unreserved;
  if (!registration.resume.empty()) {
    std::optional<LinkRefusal> adopted = co_await adopt(registration, peerAddress, prepared);
    if (adopted || !prepared.adopted.empty() || prepared.resumesHere) co_return adopted;
  }
  co_return co_await claimFresh(registration, peerAddress, prepared);
}

// A name asked for with an API key: reserved to the key across the cluster
// (the API key file's own names aside, which are checked on every node).
asio::awaitable<std::optional<LinkRefusal>> ClusterMembership::reserveName(
    const Registration& registration) {
  if (registration.name.empty() || registration.apiKey.empty() || !service_->apiKeys()) {
    co_return std::nullopt;
  }
  const Sha256Digest key = sha256(registration.apiKey);
  if (service_->names().fixedFor(registration.name, key)) co_return std::nullopt;
  const NameRules rules = service_->names().rules();
  auto reserved = co_await cluster_->reserveName(registration.name, hexOf(key), rules);
  if (!reserved) co_return unavailable(reserved.error().message);
  switch (*reserved) {
    case Cluster::Reserved::ours:
      co_return std::nullopt;
    case Cluster::Reserved::otherKey:
      co_return LinkRefusal{"the name " + registration.name + " is reserved for another API key",
                            kClosePolicy};
    case Cluster::Reserved::keyFull:
      break;
  }
  co_return LinkRefusal{"this API key keeps " + std::to_string(rules.perKey) +
                            " names already, as many as it may; the name " + registration.name +
                            " was not reserved",
                        kClosePolicy};
}

// A tunnel held by another node (or by one that is gone): taken over with a
// new epoch, then held here for the service to resume. Nothing adopted, and
// no refusal, when the secret names no tunnel this registration may have.
asio::awaitable<std::optional<LinkRefusal>> ClusterMembership::adopt(
    const Registration& registration, const std::string& peerAddress, Prepared& prepared) {
  const std::string secretDigest = hexOf(sha256(registration.resume));
  std::optional<ResumeRecord> record = co_await cluster_->findResume(secretDigest);
  std::optional<Sha256Digest> project = record ? digestOf(record->projectDigest) : std::nullopt;
  if (!record || !project) co_return std::nullopt;
  ResumeHold hold;
  hold.projectId = *project;
  hold.secret = sha256(registration.resume);
  if (!record->apiKeyDigest.empty()) hold.apiKey = digestOf(record->apiKeyDigest);
  hold.tcp = record->tcp;
  const auto now = std::chrono::steady_clock::now();
  Service::Registry& registry = service_->registry();
  if (!mayResume(hold, registration, now, service_->options().keepOffline) ||
      registry.find(record->name)) {
    co_return std::nullopt;
  }
  TcpPorts& ports = service_->tcpPorts();
  std::optional<std::uint16_t> port;
  if (record->tcpPort) {
    port = ports.open(record->tcpPort);
    if (!port) {
      co_return LinkRefusal{
          "public TCP port " + std::to_string(*record->tcpPort) + " cannot be bound on this node",
          kCloseTryLater};
    }
  }
  Cluster::Claim claim;
  claim.name = record->name;
  claim.tcpPort = record->tcpPort;
  claim.resumeDigest = secretDigest;
  claim.projectDigest = projectDigestOf(registration);
  claim.record = *record;
  auto taken = co_await cluster_->takeOver(claim);
  if (!taken) {
    if (port) ports.close(*port);
    co_return unavailable(taken.error().message);
  }
  // The take-over was a wait: another registration of the same client (a
  // retry) may have taken the tunnel over meanwhile and gone live with it.
  // Then this one resumes it here as any later link would, and the live link
  // is never replaced by a held entry.
  if (registry.find(record->name)) {
    if (port) ports.close(*port);
    if (registry.wouldResume(registration, now)) {
      prepared.resumesHere = true;
      co_return std::nullopt;
    }
    co_return LinkRefusal{"the shared tunnel registry changed meanwhile; try again",
                          kCloseTryLater};
  }
  Service::Registry::Tunnel tunnel;
  tunnel.name = record->name;
  tunnel.owner = unhex(record->owner).value_or(tunnelOwner(registration, peerAddress));
  tunnel.hold = hold;
  tunnel.hold.offlineSince = now;
  tunnel.tcpPort = port;
  const std::string url =
      publicUrl(service_->options().publicScheme, tunnel.name, service_->domain());
  tunnel.record =
      service_->records().add(tunnelFacts(tunnel.name, url, port, registration), WallClock::now());
  tunnel.record->wentOffline(WallClock::now());
  // Free: looked up above, with nothing awaited since.
  if (!registry.add(std::move(tunnel))) {
    if (port) ports.close(*port);
    co_return LinkRefusal{"the shared tunnel registry changed meanwhile; try again",
                          kCloseTryLater};
  }
  prepared.adopted = record->name;
  log::Printf("tunnel " + record->name + " taken over from another node");
  co_return std::nullopt;
}

// A fresh tunnel: a name (and a port) nobody in the cluster has.
asio::awaitable<std::optional<LinkRefusal>> ClusterMembership::claimFresh(
    const Registration& registration, const std::string& peerAddress, Prepared& prepared) {
  TcpPorts& ports = service_->tcpPorts();
  if (registration.tcp) {
    for (int attempt = 0; attempt < kClaimAttempts && !prepared.fresh.port; ++attempt) {
      std::optional<std::uint16_t> port = ports.open();
      if (!port) co_return LinkRefusal{"no free public TCP port", kCloseTryLater};
      auto reserved = co_await cluster_->reservePort(*port);
      if (reserved && *reserved) {
        prepared.fresh.port = port;
      } else {
        ports.close(*port);
        if (!reserved) co_return unavailable(reserved.error().message);
      }
    }
    if (!prepared.fresh.port) {
      co_return LinkRefusal{"no free public TCP port in the cluster", kCloseTryLater};
    }
  }
  prepared.fresh.resumeSecret = makeResumeSecret();
  const std::string projectDigest = projectDigestOf(registration);
  Cluster::Claim claim;
  claim.tcpPort = prepared.fresh.port;
  claim.resumeDigest = hexOf(sha256(prepared.fresh.resumeSecret));
  claim.projectDigest = projectDigest;
  claim.record.tcpPort = prepared.fresh.port;
  claim.record.projectDigest = projectDigest;
  claim.record.apiKeyDigest =
      registration.apiKey.empty() ? std::string() : hexOf(sha256(registration.apiKey));
  claim.record.owner = hexOf(tunnelOwner(registration, peerAddress));
  claim.record.tcp = registration.tcp;
  Service::Registry& registry = service_->registry();
  // A name asked for is tried once; a random one is drawn again.
  const std::string& asked = registration.name;
  if (const Service::Registry::Tunnel* here = asked.empty() ? nullptr : registry.find(asked)) {
    if (here->live || here->owner != tunnelOwner(registration, peerAddress)) {
      settle(prepared, false, false);
      co_return LinkRefusal{"the name " + asked + " is taken", kClosePolicy};
    }
    // Held here for the same owner, whose client restarted and asks for it
    // again: let go first, so that the claim below can have it (Redis runs
    // the release first: one connection, commands in order).
    service_->dropTunnel(asked, "released: its name was asked for again");
    cluster_->release(asked);
  }
  const int attempts = asked.empty() ? kClaimAttempts : 1;
  for (int attempt = 0; attempt < attempts && !prepared.claimed; ++attempt) {
    claim.name =
        !asked.empty() ? asked : registry.freshName(makeTunnelName, [this](std::string_view name) {
          return service_->nameKept(name);
        });
    claim.record.name = claim.name;
    auto claimed = co_await cluster_->claim(claim);
    if (!claimed) {
      settle(prepared, false, false);
      co_return unavailable(claimed.error().message);
    }
    // The name was free here when it was drawn; a tunnel taken over from
    // another node may have come under it during the claim, and holds it
    // now: another name is drawn.
    if (*claimed && !registry.find(claim.name)) {
      prepared.claimed = true;
      prepared.fresh.name = claim.name;
    }
  }
  if (!prepared.claimed) {
    settle(prepared, false, false);
    if (!asked.empty()) co_return LinkRefusal{"the name " + asked + " is taken", kClosePolicy};
    co_return LinkRefusal{"no free tunnel name in the cluster; try again", kCloseTryLater};
  }
  co_return std::nullopt;
}

void ClusterMembership::settle(const Prepared& prepared, bool admitted, bool usedFresh) {
  if (!usedFresh) {
    // A tunnel that came here under the name meanwhile holds its claim.
    if (prepared.claimed && !service_->registry().find(prepared.fresh.name)) {
      cluster_->release(prepared.fresh.name);
    }
    if (prepared.fresh.port) {
      service_->tcpPorts().close(*prepared.fresh.port);
      if (!prepared.claimed) cluster_->releasePort(*prepared.fresh.port);
    }
  }
  // A tunnel taken over for a registration that was then refused goes too.
  if (!admitted && !prepared.adopted.empty() && service_->holdsOffline(prepared.adopted)) {
    cluster_->release(prepared.adopted);
    service_->dropTunnel(prepared.adopted, "released: its resume was refused");
  }
}

// ---- Mirrored ports ----

asio::awaitable<void> ClusterMembership::mirrorPorts() {
  asio::steady_timer tick(service_->executor());
  for (;;) {
    tick.expires_after(kMirrorPeriod);
    auto [ec] = co_await tick.async_wait(kNoThrow);
    if (ec || service_->stopping()) co_return;
    if (!cluster_->redisUp()) continue;
    auto claimed = co_await cluster_->claimedPorts();
    if (service_->stopping()) co_return;
    if (claimed) mirrorClaimed(*claimed);
  }
}

void ClusterMembership::mirrorClaimed(const std::map<std::uint16_t, std::string>& claimed) {
  TcpPorts& ports = service_->tcpPorts();
  for (const auto& [port, node] : claimed) {
    if (node == cluster_->nodeId() || !ports.inRange(port) || ports.listensOn(port)) continue;
    std::shared_ptr<tcp::acceptor> acceptor = ports.mirror(port);
    if (acceptor) service_->spawn(acceptMirrored(port, acceptor), "mirrored tcp port");
  }
  for (std::uint16_t port : ports.mirroredPorts()) {
    auto found = claimed.find(port);
    if (found == claimed.end() || found->second == cluster_->nodeId()) ports.closeMirror(port);
  }
}

asio::awaitable<void> ClusterMembership::acceptMirrored(std::uint16_t port,
                                                        std::shared_ptr<tcp::acceptor> acceptor) {
  const std::string what = "mirrored tcp port " + std::to_string(port);
  auto accepted = [this, port](tcp::socket socket) {
    if (service_->stopping()) return false;
    service_->spawn(carryTcp(port, std::move(socket)), "tcp stream to a node");
    return true;
  };
  co_await net::acceptConnections(acceptor, what, accepted);
}

asio::awaitable<void> ClusterMembership::carryTcp(std::uint16_t port, tcp::socket socket) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  auto route = co_await cluster_->routePort(port);
  if (!route || route->kind != Cluster::Location::Kind::node ||
      route->nodeId == cluster_->nodeId()) {
    co_return;  // nobody serves it now: the connection is closed
  }
  const std::string address = route->address;
  NodeGreeting greeting{tcpPortTunnel(port), "tcp",
                        joinHostPort(remote.address().to_string(), remote.port())};
  auto dialed = co_await dialNode(service_->executor(), address, secret_, greeting);
  if (!dialed || (*dialed)->answer != NodeAnswer::live) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  co_await spliceSockets(socket, (*dialed)->stream->socket());
}

}  // namespace brivvo::server
