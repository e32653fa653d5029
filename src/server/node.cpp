#include "server/node.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/cluster/cluster.h"
#include "server/cluster/membership.h"
#include "server/public/listener.h"
#include "server/registry/service.h"
#include "util/host_port.h"
#include "util/memory.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A secret kept in a file, without the line end an editor leaves.
std::string readSecretFile(const std::string& path, const char* option) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(std::string(option) + ": cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  std::string secret = text.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  return secret;
}

std::string readClusterSecret(const std::string& path) {
  std::string secret = readSecretFile(path, "--cluster-secret-file");
  if (secret.size() < 16) {
    throw std::runtime_error("--cluster-secret-file: the secret needs at least 16 bytes");
  }
  return secret;
}

// Blocks freed between busy moments stay in the allocator's heap (with
// tcmalloc, large ones too); every two seconds they go back to the system, so
// a burst of long messages does not leave the service at its size.
asio::awaitable<void> returnFreedMemory(std::shared_ptr<Service> service) {
  asio::steady_timer tick(service->executor());
  for (;;) {
    tick.expires_after(std::chrono::seconds(2));
    auto [ec] = co_await tick.async_wait(kNoThrow);
    if (ec || service->stopping()) co_return;
    releaseFreedMemory();
  }
}

}  // namespace

struct Node::Parts {
  asio::io_context& ioc;
  std::shared_ptr<Service> service;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  tcp::endpoint bound;
  // In a cluster.
  std::shared_ptr<tcp::acceptor> nodeAcceptor;
  std::shared_ptr<Cluster> cluster;
  std::unique_ptr<ClusterMembership> membership;
};

Node::Node(asio::io_context& ioc, ServerOptions options, std::optional<ApiKeys> apiKeys)
    : parts_(std::make_unique<Parts>(
          Parts{ioc, nullptr, nullptr, nullptr, {}, nullptr, nullptr, nullptr})) {
  parts_->tls = loadTls(options);
  parts_->acceptor = listenOn(ioc, options.listen, "listen");
  parts_->bound = parts_->acceptor->local_endpoint();

  std::string domain =
      options.domain.empty() ? "localhost:" + std::to_string(parts_->bound.port()) : options.domain;
  std::string clusterSecret;
  ClusterSettings cluster;
  if (options.clustered()) {
    clusterSecret = readClusterSecret(options.clusterSecretFile);
    auto redis = parseRedisAddress(options.cluster);
    if (!redis) throw std::runtime_error("--cluster: " + redis.error().message);
    cluster.redis = *redis;
    if (!options.clusterRedisPasswordFile.empty()) {
      cluster.redis.password =
          readSecretFile(options.clusterRedisPasswordFile, "--cluster-redis-password-file");
      if (cluster.redis.password.empty()) {
        throw std::runtime_error("--cluster-redis-password-file: the file is empty");
      }
    }
    cluster.nodeAddress = joinHostPort(options.nodeAddress.host, options.nodeAddress.port);
    cluster.keepOffline = options.keepOffline;
    parts_->nodeAcceptor = listenOn(ioc, options.nodeAddress, "node listener");
  }
  parts_->service = std::make_shared<Service>(ioc.get_executor(), std::move(options),
                                              std::move(domain), std::move(apiKeys));
  if (parts_->nodeAcceptor) {
    parts_->cluster = std::make_shared<Cluster>(ioc.get_executor(), cluster);
    parts_->membership = std::make_unique<ClusterMembership>(parts_->service, parts_->cluster,
                                                             std::move(clusterSecret));
  }
}

Node::~Node() = default;

std::string Node::listenAddress() const {
  return joinHostPort(parts_->bound.address().to_string(), parts_->bound.port());
}

std::string Node::domain() const { return parts_->service->domain(); }

std::vector<std::string> Node::reload(const ServerOptions& options,
                                      std::optional<ApiKeys> apiKeys) {
  return parts_->service->reload(options, std::move(apiKeys));
}

std::string Node::publicScheme() const { return parts_->service->options().publicScheme; }

void Node::start() {
  Service& service = *parts_->service;
  service.spawn(
      acceptPublic(parts_->service, parts_->membership.get(), parts_->acceptor, parts_->tls),
      "listener");
  service.spawn(returnFreedMemory(parts_->service), "memory return");
  if (parts_->membership) {
    parts_->cluster->start();
    service.spawn(acceptNodes(parts_->service, *parts_->membership, parts_->nodeAcceptor),
                  "node listener");
    service.spawn(parts_->membership->mirrorPorts(), "cluster tcp ports");
  }
}

void Node::stop() {
  boost::system::error_code ignored;
  parts_->acceptor->close(ignored);
  if (parts_->nodeAcceptor) parts_->nodeAcceptor->close(ignored);
  parts_->service->stop();
  if (parts_->cluster) parts_->cluster->stop();
}

asio::awaitable<void> Node::stopped() {
  co_await parts_->service->stopped();
  if (parts_->cluster) co_await parts_->cluster->stopped();
}

asio::awaitable<void> Node::stopGracefully() {
  boost::system::error_code ignored;
  parts_->acceptor->close(ignored);
  parts_->service->drain();
  asio::steady_timer tick(parts_->ioc);
  const auto until = Clock::now() + parts_->service->options().stopGrace;
  while (parts_->service->requestsInFlight() > 0 && Clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(kNoThrow);
  }
  // The node's key goes first, so its tunnels read as between links across
  // the cluster while their clients resume elsewhere.
  if (parts_->cluster) co_await parts_->cluster->leave();
  stop();
  co_await stopped();
}

}  // namespace brivvo::server
