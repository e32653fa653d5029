// TCP stream relay: each stream the service opens becomes a TCP connection to
// localhost at the local port, and bytes are relayed both ways until either
// side ends the stream.
//
// The reader hands each stream's frames to the stream's inbox in arrival
// order; once the stream's task has connected, they are written in that
// order, so a close from the service acts after every earlier write of that
// stream. Each
// open stream has a pump that reads the local connection and sends what it
// reads, its close last; it waits while the link is backed up.
//
// tcpConns needs no lock: every task runs on the one thread of ioc, and a
// table operation contains no co_await, so nothing can come between a lookup
// and the insertion or removal that follows it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "protocol/payloads.h"
#include "tunnel/relays.h"
#include "tunnel/tunnel_impl.h"

namespace brivvo::tunnel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using protocol::ByteView;

// Connects to "localhost:<port>", trying its addresses in the resolver's
// order, until `stop` is emitted. No time limit of its own: a refused port
// fails at once, and the system's connect limit covers an address that never
// answers.
awaitable<Expected<tcp::socket>> connectLocal(asio::any_io_executor executor,
                                              std::int64_t localPort,
                                              asio::cancellation_slot stop) {
  if (localPort < 1 || localPort > 65535) {
    co_return Error{"invalid local port " + std::to_string(localPort)};
  }
  auto stoppable = [&stop] {
    return asio::bind_cancellation_slot(stop, asio::as_tuple(asio::use_awaitable));
  };
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve("localhost", std::to_string(localPort), stoppable());
  if (resolveError) co_return Error{"resolve localhost: " + resolveError.message()};
  tcp::socket socket(executor);
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, stoppable());
  if (connectError) co_return Error{"dial localhost: " + connectError.message()};
  co_return std::move(socket);
}

// The stream's end as the service hears it, sent once. The entry goes first,
// so the stream is gone from the table by the time the service can see its
// end; a newer stream under the same ID keeps its entry.
awaitable<void> finishStream(Tunnel::Impl& tunnel, std::uint32_t streamID,
                             const std::shared_ptr<tcpRelay>& relay) {
  auto entry = tunnel.tcpConns.find(streamID);
  if (entry != tunnel.tcpConns.end() && entry->second == relay) tunnel.tcpConns.erase(entry);
  relay->stop();
  if (relay->superseded || relay->closeSent) co_return;
  relay->closeSent = true;
  (void)co_await tunnel.sendTCPClose(streamID);
}

awaitable<void> tcpPump(Tunnel::Impl& tunnel, std::uint32_t streamID,
                        std::shared_ptr<tcpRelay> relay) {
  // The end of the local byte stream ends the whole stream.
  (void)co_await net::pumpToLink(*relay->conn, streamID, tunnel);
  co_await finishStream(tunnel, streamID, relay);
}

awaitable<void> tcpStream(Tunnel::Impl& tunnel, std::uint32_t streamID,
                          std::shared_ptr<tcpRelay> relay) {
  auto connected =
      co_await connectLocal(tunnel.ioc.get_executor(), tunnel.localPort, relay->dialing.slot());
  // The operations the slot was bound to have finished; what they left in it
  // must not be called by a later stop().
  relay->dialing.slot().clear();
  if (!connected || relay->stopped) {
    if (!connected && !relay->stopped) {
      tunnel.tellStreamFailed("TCP stream to localhost:" + std::to_string(tunnel.localPort),
                              connected.error().message);
    }
    // A failed connect is answered like a failed WebSocket dial, so the
    // service can end the public connection instead of holding it open.
    co_await finishStream(tunnel, streamID, relay);
    co_return;
  }
  relay->conn = std::make_unique<net::TcpConnection>(std::move(*connected));
  tunnel.spawn(tcpPump(tunnel, streamID, relay), "tcp pump");
  // What arrived during the dial is written now; later frames start a drain
  // task of their own. A failed write is not reported: the stream ends when
  // its pump's read fails.
  if (relay->startDrain()) co_await drainStream(relay);
}

}  // namespace

void Tunnel::Impl::handleTCPConnect(ByteView payload) {
  auto streamID = protocol::decodeTCPConnectPayload(payload);
  if (!streamID) return;
  // An open frame for an ID still in use means the service has given the
  // earlier stream up; its connection must not leak.
  if (auto earlier = tcpConns.find(*streamID); earlier != tcpConns.end()) {
    earlier->second->superseded = true;
    earlier->second->stop();
    tcpConns.erase(earlier);
  }
  if (tcpConns.size() + wsConns.size() >= settings.maxStreams) {
    if (conn) startServing();
    (void)writer.post(protocol::encodeTCPCloseFrame(*streamID));
    return;
  }
  auto relay = std::make_shared<tcpRelay>(ioc.get_executor(), settings.streamInboxBytes);
  tcpConns.insert_or_assign(*streamID, relay);
  spawn(tcpStream(*this, *streamID, relay), "tcp stream");
}

void Tunnel::Impl::handleTCPData(ByteView payload,
                                 const std::shared_ptr<const protocol::Bytes>& message) {
  auto data = protocol::decodeTCPDataPayload(payload);
  if (!data) return;
  auto entry = tcpConns.find(data->streamId);
  if (entry == tcpConns.end() || data->data.empty()) return;
  if (pushToStream(*entry->second, {message, data->data, false})) {
    spawn(drainStream(entry->second), "tcp stream");
  }
}

void Tunnel::Impl::handleTCPClose(ByteView payload) {
  auto streamID = protocol::decodeTCPClosePayload(payload);
  if (!streamID) return;
  auto entry = tcpConns.find(*streamID);
  if (entry == tcpConns.end()) return;
  std::shared_ptr<tcpRelay> relay = std::move(entry->second);
  tcpConns.erase(entry);
  // What came before the close is written, then the local connection ends.
  if (finishStreamInbox(*relay)) spawn(drainStream(relay), "tcp stream");
}

awaitable<Expected<void>> Tunnel::Impl::sendTCPData(std::uint32_t streamID, ByteView data) {
  co_return co_await send(protocol::encodeTCPDataFrame(streamID, data));
}

awaitable<Expected<void>> Tunnel::Impl::sendTCPClose(std::uint32_t streamID) {
  co_return co_await send(protocol::encodeTCPCloseFrame(streamID));
}

void Tunnel::Impl::stopStreams() {
  auto wsStreams = std::move(wsConns);
  auto tcpStreams = std::move(tcpConns);
  wsConns.clear();
  tcpConns.clear();
  for (auto& [streamID, relay] : wsStreams) relay->stop();
  for (auto& [streamID, relay] : tcpStreams) relay->stop();
}

}  // namespace brivvo::tunnel
