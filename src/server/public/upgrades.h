#pragma once
// Public connections that stop being HTTP: a tunnel client's link at the
// link endpoint, and a visitor's WebSocket for a tunnel, accepted at once or
// only once the client's local server has answered its upgrade.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "server/public/visitor_connection.h"

namespace brivvo::server {

class TunnelLink;

// The connection becomes a tunnel link: registered, checked, then served
// until it ends.
template <class Stream>
boost::asio::awaitable<void> takeOverAsLink(VisitorConnection<Stream>& connection,
                                            const RequestHead& head);

// A visitor's WebSocket for the tunnel: with the handshake extension the
// local server answers the upgrade first, and the visitor gets its 101
// (with the subprotocol the local server chose), the local server's refusal,
// or 502; without it, the upgrade is accepted here and the client told.
template <class Stream>
boost::asio::awaitable<Handled> openPublicWebSocket(VisitorConnection<Stream>& connection,
                                                    const PublicRequestFacts& request,
                                                    const RequestHead& head,
                                                    std::shared_ptr<TunnelLink> link);

}  // namespace brivvo::server
