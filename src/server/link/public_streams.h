#pragma once
// Public WebSocket and TCP connections relayed over a tunnel's link as
// streams, each until either side ends it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "net/websocket.h"

namespace brivvo::server {

class TunnelLink;

// A public WebSocket opened through a client that reports how its local
// server answered before the public side gets its 101 (the handshake
// extension). Its stream exists from the start, so nothing the client sends
// once the local socket is open is lost while the public one is accepted.
class WebSocketOpening {
 public:
  virtual ~WebSocketOpening() = default;
  virtual std::uint32_t streamId() const = 0;
  // Relays over the accepted public connection until either side ends.
  virtual boost::asio::awaitable<void> serve(std::shared_ptr<net::WebSocketEndpoint> peer,
                                             std::string target) = 0;
  // The open failed, or the public side never got its 101: the stream goes,
  // and the client hears a close for it.
  virtual void abandon() = 0;
  // The local server refused it or could not be reached: what the public
  // side was answered, and why, for the dashboard. abandon() follows.
  virtual void refused(int status, std::string how) = 0;
};
// Nothing when the link has ended meanwhile.
std::shared_ptr<WebSocketOpening> beginWebSocket(std::shared_ptr<TunnelLink> link,
                                                 const std::string& target,
                                                 const std::string& visitor);

// Relays one accepted public WebSocket over the tunnel until either side ends.
boost::asio::awaitable<void> relayWebSocket(std::shared_ptr<TunnelLink> link,
                                            std::shared_ptr<net::WebSocketEndpoint> peer,
                                            std::string target, std::string visitor);

// Relays one accepted public TCP connection over the tunnel. The visitor is
// the connection's peer, unless named (a connection another node of the
// cluster accepted and carried here, "[address]:port").
boost::asio::awaitable<void> relayTcp(std::shared_ptr<TunnelLink> link,
                                      boost::asio::ip::tcp::socket socket,
                                      std::string visitor = {});

}  // namespace brivvo::server
