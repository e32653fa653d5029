#pragma once
// A request for one of the service's own pages: its small body read, and
// the page served on this connection (or, for the dashboard of a tunnel
// another node of the cluster holds, by that node).

#include <boost/asio/awaitable.hpp>

#include "server/public/cluster_hop.h"
#include "server/public/visitor_connection.h"

namespace brivvo::server {

template <class Stream>
boost::asio::awaitable<Handled> servicePage(VisitorConnection<Stream>& connection,
                                            const PublicRequestFacts& request, RequestHead& head,
                                            ClusterHop<Stream>& hop);

}  // namespace brivvo::server
