// The service's side of a cluster: a registration claims its name and port
// across the cluster before it is admitted, a resume reaches a tunnel held
// by a node that is gone, and a tunnel taken over elsewhere leaves.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/accept_failures.h"
#include "server/cluster.h"
#include "server/node_link.h"
#include "server/routing.h"
#include "server/service.h"
#include "util/hex.h"

namespace brivvo::server {

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// How often a fresh name or port is drawn again when another node has it.
constexpr int kClaimAttempts = 8;
// How often the public TCP ports of other nodes are looked up.
constexpr std::chrono::milliseconds kMirrorPeriod{1000};

// The length check keeps std::copy inside the array: a SHA-256 digest takes exactly 64 hex digits
// for its 32 bytes, and anything else gives nothing.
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

}  // namespace

void Service::joinCluster(std::shared_ptr<Cluster> cluster, std::string secret) {
  cluster_ = std::move(cluster);
  clusterSecret_ = std::move(secret);
  // The service holds the cluster and the cluster stores this callback, so a strong pointer here
  // would keep both alive for good.
  std::weak_ptr<Service> self = weak_from_this();
  cluster_->onLost = [self](const std::string& name) {
    if (auto service = self.lock())
      service->dropTunnel(name, "taken over by a link on another node");
  };
}

// The registry hands back what it removed, so a second drop of the same name stops at the check
// and closes no port twice.
void Service::dropTunnel(const std::string& name, const std::string& why) {
  std::optional<Registry::Tunnel> dropped = registry_.drop(name);
  if (!dropped) return;
  if (dropped->tcpPort) closeTcpPort(*dropped->tcpPort);
  // Out of the registry first, so the link's end holds nothing for it.
  if (dropped->live) (*dropped->live)->end(why, kCloseGoingAway);
  log::Printf("tunnel " + name + " " + why);
}

asio::awaitable<std::optional<LinkRefusal>> Service::prepareInCluster(
    const Registration& registration, std::string peerAddress, ClusterPrepared& prepared) {
  if (auto refused = gate(registration, peerAddress)) co_return refused;
  if (!cluster_->mayClaim()) co_return unavailable(cluster_->whyNoClaims());
  const auto now = std::chrono::steady_clock::now();
  // Resumed here: nothing changes across the cluster.
  if (registry_.wouldResume(registration, now)) co_return std::nullopt;

  const std::string projectDigest =
      registration.projectId.empty() ? std::string() : hexOf(sha256(registration.projectId));
  if (!registration.resume.empty()) {
    // A tunnel held by another node (or by one that is gone): taken over
    // with a new epoch, then held here for admit() to resume.
    const std::string secretDigest = hexOf(sha256(registration.resume));
    std::optional<ResumeRecord> record = co_await cluster_->findResume(secretDigest);
    std::optional<Sha256Digest> project = record ? digestOf(record->projectDigest) : std::nullopt;
    if (record && project) {
      ResumeHold hold;
      hold.projectId = *project;
      hold.secret = sha256(registration.resume);
      if (!record->apiKeyDigest.empty()) hold.apiKey = digestOf(record->apiKeyDigest);
      hold.tcp = record->tcp;
      if (mayResume(hold, registration, now, options_.keepOffline) &&
          !registry_.find(record->name)) {
        std::optional<std::uint16_t> port;
        if (record->tcpPort) {
          port = openTcpPort(record->tcpPort);
          if (!port) {
            co_return LinkRefusal{"public TCP port " + std::to_string(*record->tcpPort) +
                                      " cannot be bound on this node",
                                  kCloseTryLater};
          }
        }
        Cluster::Claim claim;
        claim.name = record->name;
        claim.tcpPort = record->tcpPort;
        claim.resumeDigest = secretDigest;
        claim.projectDigest = projectDigest;
        claim.record = *record;
        auto taken = co_await cluster_->takeOver(claim);
        if (!taken) {
          if (port) closeTcpPort(*port);
          co_return unavailable(taken.error().message);
        }
        // Another registration of the same client (a retry) may have taken
        // the tunnel over meanwhile and gone live with it: this one resumes
        // it here as any later link would, and the live link is never
        // replaced by a held entry.
        if (registry_.find(record->name)) {
          if (port) closeTcpPort(*port);
          if (registry_.wouldResume(registration, now)) co_return std::nullopt;
          co_return LinkRefusal{"the shared tunnel registry changed meanwhile; try again",
                                kCloseTryLater};
        }
        Registry::Tunnel tunnel;
        tunnel.name = record->name;
        tunnel.owner = unhex(record->owner).value_or(tunnelOwner(registration, peerAddress));
        tunnel.hold = hold;
        tunnel.hold.offlineSince = now;
        tunnel.tcpPort = port;
        const std::string url = publicUrl(options_.publicScheme, tunnel.name, domain_);
        tunnel.record =
            records_.add(tunnelFacts(tunnel.name, url, port, registration), WallClock::now());
        tunnel.record->wentOffline(WallClock::now());
        // Free: looked up above, with nothing awaited since.
        if (!registry_.add(std::move(tunnel))) {
          if (port) closeTcpPort(*port);
          co_return LinkRefusal{"the shared tunnel registry changed meanwhile; try again",
                                kCloseTryLater};
        }
        prepared.adopted = record->name;
        log::Printf("tunnel " + record->name + " taken over from another node");
        co_return std::nullopt;
      }
    }
  }

  // A fresh tunnel: a name (and a port) nobody in the cluster has.
  if (registration.tcp) {
    for (int attempt = 0; attempt < kClaimAttempts && !prepared.port; ++attempt) {
      std::optional<std::uint16_t> port = openTcpPort();
      if (!port) co_return LinkRefusal{"no free public TCP port", kCloseTryLater};
      auto reserved = co_await cluster_->reservePort(*port);
      if (reserved && *reserved) {
        prepared.port = port;
      } else {
        closeTcpPort(*port);
        if (!reserved) co_return unavailable(reserved.error().message);
      }
    }
    if (!prepared.port)
      co_return LinkRefusal{"no free public TCP port in the cluster", kCloseTryLater};
  }
  prepared.resumeSecret = makeResumeSecret();
  Cluster::Claim claim;
  claim.tcpPort = prepared.port;
  claim.resumeDigest = hexOf(sha256(prepared.resumeSecret));
  claim.projectDigest = projectDigest;
  claim.record.tcpPort = prepared.port;
  claim.record.projectDigest = projectDigest;
  claim.record.apiKeyDigest =
      registration.apiKey.empty() ? std::string() : hexOf(sha256(registration.apiKey));
  claim.record.owner = hexOf(tunnelOwner(registration, peerAddress));
  claim.record.tcp = registration.tcp;
  for (int attempt = 0; attempt < kClaimAttempts && !prepared.claimed; ++attempt) {
    claim.name = registry_.freshName(makeTunnelName);
    claim.record.name = claim.name;
    auto claimed = co_await cluster_->claim(claim);
    if (!claimed) {
      settleInCluster(prepared, false);
      co_return unavailable(claimed.error().message);
    }
    // The name was free here when it was drawn; a tunnel taken over from
    // another node may have come under it during the claim, and holds it
    // now: another name is drawn.
    if (*claimed && !registry_.find(claim.name)) {
      prepared.claimed = true;
      prepared.name = claim.name;
    }
  }
  if (!prepared.claimed) {
    settleInCluster(prepared, false);
    co_return LinkRefusal{"no free tunnel name in the cluster; try again", kCloseTryLater};
  }
  co_return std::nullopt;
}

void Service::settleInCluster(const ClusterPrepared& prepared, bool admitted) {
  if (!prepared.used) {
    // A tunnel that came here under the name meanwhile holds its claim.
    if (prepared.claimed && !registry_.find(prepared.name)) cluster_->release(prepared.name);
    if (prepared.port) {
      closeTcpPort(*prepared.port);
      if (!prepared.claimed) cluster_->releasePort(*prepared.port);
    }
  }
  // A tunnel taken over for a registration that was then refused goes too.
  if (!admitted && !prepared.adopted.empty() && holdsOffline(prepared.adopted)) {
    cluster_->release(prepared.adopted);
    dropTunnel(prepared.adopted, "released: its resume was refused");
  }
}

// Only live links are searched, so a port whose tunnel is held offline gives null.
std::shared_ptr<TunnelLink> Service::findTunnelOnPort(std::uint16_t port) const {
  std::shared_ptr<TunnelLink> found;
  registry_.forEachLive([&](const std::shared_ptr<TunnelLink>& link) {
    if (link->tcpPort() == port) found = link;
  });
  return found;
}

asio::awaitable<void> Service::mirrorClusterPorts() {
  asio::steady_timer tick(executor_);
  for (;;) {
    tick.expires_after(kMirrorPeriod);
    auto [ec] = co_await tick.async_wait(kNoThrow);
    // A stopping service cancels its tasks; once cancelled, a task's next
    // co_await would throw, so it ends here instead.
    if (ec || stopping_) co_return;
    if (!cluster_->redisUp()) continue;
    auto claimed = co_await cluster_->claimedPorts();
    // Stopped meanwhile: no port is listened on for a service that is gone.
    if (stopping_) co_return;
    if (!claimed) continue;
    const PortRange range = options_.tcpPorts;
    for (const auto& [port, node] : *claimed) {
      if (node == cluster_->nodeId() || port < range.first || port > range.last) continue;
      if (tcpAcceptors_.count(port) || mirrored_.count(port)) continue;
      std::shared_ptr<tcp::acceptor> acceptor = listenTcp(port);
      if (!acceptor) continue;
      mirrored_.emplace(port, acceptor);
      spawn(acceptMirrored(port, acceptor), "mirrored tcp port");
    }
    std::vector<std::uint16_t> stale;
    for (const auto& [port, acceptor] : mirrored_) {
      auto found = claimed->find(port);
      if (found == claimed->end() || found->second == cluster_->nodeId()) stale.push_back(port);
    }
    for (std::uint16_t port : stale) closeMirror(port);
  }
}

// Closing the acceptor is also what ends acceptMirrored: its pending accept completes and it finds
// the acceptor no longer open.
void Service::closeMirror(std::uint16_t port) {
  auto found = mirrored_.find(port);
  if (found == mirrored_.end()) return;
  error_code ignored;
  found->second->close(ignored);
  mirrored_.erase(found);
}

asio::awaitable<void> Service::acceptMirrored(std::uint16_t port,
                                              std::shared_ptr<tcp::acceptor> acceptor) {
  AcceptFailures failures("public TCP port " + std::to_string(port) + " (mirrored): accept");
  while (acceptor->is_open()) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
    if (!acceptor->is_open() || stopping_) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      if (auto line = failures.failed(ec.message(), AcceptFailures::Clock::now())) {
        log::Printf(*line);
      }
      asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
      auto [paused] = co_await pause.async_wait(kNoThrow);
      if (paused) co_return;
      continue;
    }
    spawn(carryTcp(port, std::move(socket)), "tcp stream to a node");
  }
}

asio::awaitable<void> Service::carryTcp(std::uint16_t port, tcp::socket socket) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  // The route is looked up for each connection, not remembered from when the mirror opened, so a
  // tunnel that has moved is reached where it is now. A route to this node itself is not dialled.
  auto route = co_await cluster_->routePort(port);
  if (!route || route->kind != Cluster::Route::Kind::node || route->nodeId == cluster_->nodeId()) {
    co_return;  // nobody serves it now: the connection is closed
  }
  const std::string address = route->address;
  // IPv4 and IPv6 addresses are both bracketed, so the port is what follows the closing bracket.
  const std::string visitor =
      "[" + remote.address().to_string() + "]:" + std::to_string(remote.port());
  NodeGreeting greeting{tcpPortTunnel(port), "tcp", visitor};
  auto dialed = co_await dialNode(executor_, address, clusterSecret_, greeting);
  if (!dialed || (*dialed)->answer != NodeAnswer::live) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  // Both sockets belong to this coroutine's frame, so they must stay in it until the splice is
  // over.
  co_await spliceSockets(socket, (*dialed)->stream->socket());
}

}  // namespace brivvo::server
