#pragma once
// A public HTTP request for a tunnel, forwarded over its link as one
// exchange: the visitor's side of it on this connection, the rest decided
// by the exchange.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/public/visitor_connection.h"

namespace brivvo::server {

class TunnelLink;

template <class Stream>
boost::asio::awaitable<Handled> forwardRequest(VisitorConnection<Stream>& connection,
                                               const PublicRequestFacts& request, RequestHead& head,
                                               std::shared_ptr<TunnelLink> link);

}  // namespace brivvo::server
