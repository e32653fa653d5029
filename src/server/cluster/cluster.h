#pragma once
// One node's part in a cluster of brivvo-server nodes that share their
// tunnel registry in Redis.
//
// - Liveness: each node keeps a key of its own ("brivvo:node:<id>", its node
//   address) with a short TTL, refreshed well within it. A route counts only
//   while its node's key lives, so a dead node's tunnels stop resolving
//   within one TTL and no node is remembered after it is gone.
// - Claims: a tunnel's name ("brivvo:name:<name>") and its public TCP port
//   ("brivvo:port:<port>") hold "<node id> <epoch>", the epoch drawn from
//   one counter (a fencing token). A fresh claim succeeds only where nothing
//   is claimed; renewing and taking over go through scripts that compare the
//   stored value, so a node touches only its own claims, and the higher
//   epoch wins. A node that finds its claim taken by a higher epoch is told
//   (onLost) and closes that link.
// - Resuming elsewhere: beside each claim lives the tunnel's resume record
//   ("brivvo:resume:<digest of its resume secret>": name, port, digests) and
//   its project ("brivvo:project:<digest of its project ID>": the name, for
//   dashboards), kept as long as a held tunnel is, so a client whose node
//   died resumes its tunnel on another node, which takes the claim over with
//   a new epoch.
//
// Every secret is kept as a digest. One executor drives it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/task_group.h"
#include "server/cluster/redis.h"
#include "server/cluster/route_cache.h"
#include "server/rules/name_reservations.h"
#include "server/rules/options.h"
#include "util/expected.h"

namespace brivvo::server {

struct ClusterSettings {
  RedisAddress redis;
  std::string nodeAddress;  // "host:port", as the other nodes dial it
  std::chrono::milliseconds nodeTtl{3000};
  std::chrono::milliseconds claimTtl{15000};
  // How long a resume record outlives its last renewal: as long as a node
  // holds an ended tunnel for its client.
  std::chrono::milliseconds keepOffline{600'000};
};

// What another node needs to resume a tunnel: the fields of its hold, as
// hex digests.
struct ResumeRecord {
  std::string name;
  std::optional<std::uint16_t> tcpPort;
  std::string projectDigest;  // hex
  std::string apiKeyDigest;   // hex; empty: registered without a key
  std::string owner;          // hex of the registry's owner text
  bool tcp = false;
};
std::string resumeRecordJson(const ResumeRecord& record);
std::optional<ResumeRecord> parseResumeRecord(std::string_view json);

class Cluster {
 public:
  Cluster(boost::asio::any_io_executor executor, ClusterSettings settings);

  const std::string& nodeId() const { return nodeId_; }
  const std::string& nodeAddress() const { return settings_.nodeAddress; }

  // Starts keeping the connection, the node's key and its claims.
  void start();
  // Takes the node's key away at once, so its tunnels read as between
  // links until their clients resume elsewhere; then stops. Bounded.
  boost::asio::awaitable<void> leave();
  void stop();
  // Resumes once its tasks have ended.
  boost::asio::awaitable<void> stopped() { co_await tasks_.wait(); }

  bool redisUp() const { return redis_->up(); }
  const std::string& redisError() const { return redis_->lastError(); }
  // Whether this node may claim now: Redis is reachable and, since the
  // connection was made, its epoch counter stands above every epoch this
  // node holds (a Redis that lost its data starts the counter over, and a
  // claim drawn from it would lose to this node's older ones).
  bool mayClaim() const { return redis_->up() && epochRaised_; }
  // Why no claim may be made now, for a refusal.
  std::string whyNoClaims() const;

  // A tunnel's claim with everything renewed beside it.
  struct Claim {
    std::string name;
    std::optional<std::uint16_t> tcpPort;
    std::string resumeDigest;   // hex
    std::string projectDigest;  // hex; empty: none
    ResumeRecord record;
    std::uint64_t epoch = 0;
  };
  // Holds a public TCP port for a registration about to be admitted, so no
  // other node hands it out meanwhile; true when it is this node's now.
  boost::asio::awaitable<Expected<bool>> reservePort(std::uint16_t port);
  // A fresh claim: false when the name (or the port) is another node's.
  boost::asio::awaitable<Expected<bool>> claim(Claim claim);
  // A tunnel resumed here from another node: its claim with a new epoch,
  // whoever held it.
  boost::asio::awaitable<Expected<void>> takeOver(Claim claim);
  // Lets the claim and what lives beside it go (the tunnel is released).
  void release(const std::string& name);
  // Lets a reserved port go that no tunnel took.
  void releasePort(std::uint16_t port);
  // Names API keys use, reserved across the cluster (see NameReservations
  // for the rules): the key, by its digest, takes or renews the name, or
  // is told whose it is.
  enum class Reserved { ours, otherKey, keyFull };
  boost::asio::awaitable<Expected<Reserved>> reserveName(std::string name, std::string keyDigest,
                                                         NameRules rules);
  // The same, its answer not awaited: a name's last use renews it.
  void renewName(const std::string& name, const std::string& keyDigest, const NameRules& rules);
  bool holds(const std::string& name) const { return claims_.count(name) > 0; }
  // Told when a claim is found taken by a higher epoch; the claim is
  // already forgotten.
  std::function<void(const std::string& name)> onLost;

  // Where a tunnel's link is.
  struct Location {
    enum class Kind {
      none,  // no node claims it
      node,  // a live node (maybe this one) holds it
      gone,  // claimed by a node whose key has expired: between links
    };
    Kind kind = Kind::none;
    std::string nodeId;
    std::string address;
  };
  boost::asio::awaitable<Expected<Location>> route(const std::string& name);
  boost::asio::awaitable<Expected<Location>> lookUp(const std::string& key);
  // The route kept from an earlier lookup, without asking Redis; nothing
  // when none is kept.
  std::optional<Location> cachedRoute(const std::string& name);
  // Drops what is cached of a route (the node said the tunnel is not there).
  void forget(const std::string& name) { routes_.forget(name); }

  // Where the tunnel with this public TCP port is (never cached).
  boost::asio::awaitable<Expected<Location>> routePort(std::uint16_t port);
  // Every public TCP port claimed in the cluster, with the node claiming it.
  boost::asio::awaitable<Expected<std::map<std::uint16_t, std::string>>> claimedPorts();

  boost::asio::awaitable<std::optional<ResumeRecord>> findResume(const std::string& secretDigest);
  // The tunnel name a project ID (its digest, hex) was registered with.
  boost::asio::awaitable<std::optional<std::string>> findProject(const std::string& digest);

 private:
  boost::asio::awaitable<void> heartbeat();
  void reportDown();
  boost::asio::awaitable<void> connected();
  // Raises the epoch counter to the highest epoch this node holds; claims
  // wait until it has been.
  boost::asio::awaitable<void> raiseEpoch();
  std::vector<std::string> renewCommand(const Claim& claim) const;
  boost::asio::awaitable<bool> renew(const Claim& claim);
  boost::asio::awaitable<void> renewAll();
  boost::asio::awaitable<Expected<bool>> setNodeKey();
  // Sends a command whose answer nobody waits for (a release).
  void sendAndForget(std::vector<std::string> command, const char* what);
  std::vector<std::string> reserveCommand(const std::string& name, const std::string& keyDigest,
                                          const NameRules& rules) const;

  boost::asio::any_io_executor executor_;
  ClusterSettings settings_;
  std::string nodeId_;
  std::shared_ptr<Redis> redis_;
  std::map<std::string, Claim> claims_;
  RouteCache<Location> routes_;
  bool reportedDown_ = false;
  // Set once the counter is raised on the current connection; a lost
  // connection clears it.
  bool epochRaised_ = false;
  bool reportedRaise_ = false;
  net::TaskGroup tasks_;
};

}  // namespace brivvo::server
