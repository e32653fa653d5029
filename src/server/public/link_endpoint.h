#pragma once
// A tunnel client's link from its first message on: the registration, its
// checks (across the cluster too, in one), the reply, then serving until the
// link ends.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "net/websocket.h"

namespace brivvo::server {

class ClusterMembership;
class Service;

boost::asio::awaitable<void> serveLink(std::shared_ptr<Service> service, ClusterMembership* cluster,
                                       std::shared_ptr<net::WebSocketEndpoint> peer,
                                       std::string peerAddress);

}  // namespace brivvo::server
