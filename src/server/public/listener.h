#pragma once
// The service's listeners: the public one (TLS and plain HTTP on one port,
// told apart by the first bytes), and in a cluster the node listener, where
// other nodes hand over the public connections of tunnels held here.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "server/rules/options.h"

namespace boost::asio {
class io_context;
}

namespace brivvo::server {

class ClusterMembership;
class Service;

// Listens at `where` (a name is resolved); throws std::runtime_error with a
// message fit for the user ("listen on 127.0.0.1:7800: Address already in
// use") when it cannot.
std::shared_ptr<boost::asio::ip::tcp::acceptor> listenOn(boost::asio::io_context& ioc,
                                                         const HostPort& where, const char* what);

// The TLS context of --tls-cert and --tls-key; nothing without them. Throws
// std::runtime_error when they cannot be read.
std::shared_ptr<boost::asio::ssl::context> loadTls(const ServerOptions& options);

// Serves every connection accepted on the public listener until it is
// closed or the service stops.
boost::asio::awaitable<void> acceptPublic(std::shared_ptr<Service> service,
                                          ClusterMembership* cluster,
                                          std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                          std::shared_ptr<boost::asio::ssl::context> tls);

// The same for the node listener: each connection proves the cluster
// secret and names a tunnel, then is served as a public connection of the
// visitor it names, never forwarded again.
boost::asio::awaitable<void> acceptNodes(std::shared_ptr<Service> service,
                                         ClusterMembership& cluster,
                                         std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);

}  // namespace brivvo::server
