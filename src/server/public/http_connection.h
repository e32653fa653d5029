#pragma once
// One public connection speaking HTTP/1.1: each request's head read, routed
// and handed to its handler (a page, a tunnel's exchange, an upgrade, the
// hop to another node), until the connection ends or becomes a WebSocket.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "server/public/visitor_connection.h"

namespace brivvo::server {

template <class Stream>
boost::asio::awaitable<void> serveHttp(std::shared_ptr<Service> service, ClusterMembership* cluster,
                                       Stream& stream, boost::beast::flat_buffer& buffer,
                                       const ConnectionInfo& info);

}  // namespace brivvo::server
