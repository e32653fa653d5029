#pragma once
// This node's part in a cluster, on the service's side: a registration
// claims its name and port across the cluster before the service admits
// it, a resume reaches a tunnel held by a node that is gone, a tunnel taken
// over elsewhere leaves this node, and the public TCP ports of the other
// nodes' tunnels are listened on here too and carried to them. Only the
// service's thread touches it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "server/cluster/cluster.h"
#include "server/registry/service.h"

namespace brivvo::server {

class ClusterMembership {
 public:
  ClusterMembership(std::shared_ptr<Service> service, std::shared_ptr<Cluster> cluster,
                    std::string secret);

  Cluster& cluster() const { return *cluster_; }
  const std::string& secret() const { return secret_; }
  Service& service() const { return *service_; }

  // What a registration is given before it is admitted: a fresh tunnel's
  // name (and public TCP port) claimed across the cluster, or a tunnel taken
  // over from another node and held here to be resumed.
  struct Prepared {
    FreshTunnel fresh;
    bool claimed = false;      // `fresh` is claimed
    std::string adopted;       // the name of a tunnel taken over from another node
    bool resumesHere = false;  // the tunnel it resumes went live here meanwhile
  };
  // A registration through the cluster, then the service's admission, then
  // what it was given and did not use given back.
  boost::asio::awaitable<std::variant<AdmittedLink, LinkRefusal>> admit(
      std::shared_ptr<net::WebSocketEndpoint> peer, Registration registration,
      std::string peerAddress);

  // Before admission: a refusal when the shared registry cannot be reached
  // or the claim cannot be had.
  boost::asio::awaitable<std::optional<LinkRefusal>> prepare(const Registration& registration,
                                                             std::string peerAddress,
                                                             Prepared& prepared);
  // After it: gives back what the registration was given and did not use.
  void settle(const Prepared& prepared, bool admitted, bool usedFresh);

  // Listens on the public TCP ports the other nodes hand out, and carries
  // their connections to those nodes, until the service stops.
  boost::asio::awaitable<void> mirrorPorts();

  // Public requests of this node waiting for a tunnel between links.
  std::size_t& waitingForTunnels() { return waitingForTunnels_; }

 private:
  boost::asio::awaitable<std::optional<LinkRefusal>> reserveName(const Registration& registration);
  boost::asio::awaitable<std::optional<LinkRefusal>> adopt(const Registration& registration,
                                                           const std::string& peerAddress,
                                                           Prepared& prepared);
  boost::asio::awaitable<std::optional<LinkRefusal>> claimFresh(const Registration& registration,
                                                                const std::string& peerAddress,
                                                                Prepared& prepared);
  void mirrorClaimed(const std::map<std::uint16_t, std::string>& claimed);
  boost::asio::awaitable<void> acceptMirrored(
      std::uint16_t port, std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
  boost::asio::awaitable<void> carryTcp(std::uint16_t port, boost::asio::ip::tcp::socket socket);

  std::shared_ptr<Service> service_;
  std::shared_ptr<Cluster> cluster_;
  std::string secret_;
  std::size_t waitingForTunnels_ = 0;
};

}  // namespace brivvo::server
