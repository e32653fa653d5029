#pragma once
// A request for a tunnel whose link is not on this node (or for a page of
// such a tunnel), carried to the node that holds it; while the tunnel is
// between links (its node gone, its client on its way back) the request
// waits a little for it. The connection to a node is kept for the
// connection's next request to the same tunnel.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "server/cluster/cluster.h"
#include "server/cluster/node_link.h"
#include "server/public/visitor_connection.h"

namespace brivvo::server {

template <class Stream>
class ClusterHop {
 public:
  // What came of it: answered (through another node, or here with why
  // not), or to be served here after all: the tunnel's link is here now, or
  // the page is this node's to answer.
  struct Result {
    enum class Kind { handled, tunnelHere, pageHere };
    Kind kind = Kind::handled;
    Handled handled;
  };

  boost::asio::awaitable<Result> carry(VisitorConnection<Stream>& connection,
                                       const PublicRequestFacts& request, RequestHead& head,
                                       std::string name, bool forPage);

 private:
  boost::asio::awaitable<std::optional<Handled>> carryToNode(
      VisitorConnection<Stream>& connection, const PublicRequestFacts& request, RequestHead& head,
      const std::string& name, const std::string& address, bool forPage, bool& held);
  boost::asio::awaitable<std::variant<Cluster::Location, Handled>> locate(
      VisitorConnection<Stream>& connection, const PublicRequestFacts& request,
      const std::string& name);
  boost::asio::awaitable<Handled> relay(VisitorConnection<Stream>& connection,
                                        const PublicRequestFacts& request, RequestHead& head);

  // The connection to the node holding the tunnel this connection's last
  // request went to, kept for the next one.
  std::unique_ptr<NodeConnection> node_;
};

}  // namespace brivvo::server
