// TCP stream relay: each stream the service opens becomes a TCP connection to
// localhost at the local port, and bytes are relayed both ways until either
// side ends the stream. What the stream does once the connection is open it
// shares with WebSocket streams (stream_tasks.h); here is how it is opened.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "protocol/payloads.h"
#include "protocol/proxy_header.h"
#include "tunnel/stream_tasks.h"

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
                                              local::LocalResolver& resolver,
                                              std::int64_t localPort,
                                              asio::cancellation_slot stop) {
  if (localPort < 1 || localPort > 65535) {
    co_return Error{"invalid local port " + std::to_string(localPort)};
  }
  auto stoppable = [&stop] {
    return asio::bind_cancellation_slot(stop, asio::as_tuple(asio::use_awaitable));
  };
  auto [resolveError, endpoints] =
      co_await resolver.resolve("localhost", std::to_string(localPort), stop);
  if (resolveError) co_return Error{"resolve localhost: " + resolveError.message()};
  tcp::socket socket(executor);
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, stoppable());
  if (connectError) co_return Error{"dial localhost: " + connectError.message()};
  co_return std::move(socket);
}

awaitable<void> tcpStream(Link& link, std::uint32_t streamID, std::shared_ptr<tcpRelay> relay,
                          std::string visitor) {
  const std::int64_t localPort = link.settings().localPort;
  // With --proxy-protocol the local server reads a header first: a stream
  // whose visitor is not known is not opened at all.
  std::optional<protocol::Bytes> header;
  if (link.settings().proxyProtocol) header = protocol::proxyHeaderV2(visitor);
  Expected<tcp::socket> connected = Error{"the service did not say who the visitor is"};
  if (!link.settings().proxyProtocol || header) {
    connected =
        co_await connectLocal(link.context().get_executor(), link.localResolver(), localPort,
                              relay->dialing.slot());
  }
  // The operations the slot was bound to have finished; what they left in it
  // must not be called by a later stop().
  relay->dialing.slot().clear();
  if (connected && header && !relay->stopped) {
    auto [written, n] =
        co_await asio::async_write(*connected, asio::buffer(*header), asio::as_tuple(asio::use_awaitable));
    if (written) connected = Error{"write the PROXY header: " + written.message()};
  }
  if (!connected || relay->stopped) {
    if (!connected && !relay->stopped) {
      link.tellStreamFailed("TCP stream to localhost:" + std::to_string(localPort),
                            connected.error().message);
    }
    // A failed connect is answered like a failed WebSocket dial, so the
    // service can end the public connection instead of holding it open.
    const std::string noReason;  // a TCP stream's close carries none
    co_await finishStream(link, streamID, relay, 0, noReason);
    co_return;
  }
  relay->conn = std::make_unique<net::TcpConnection>(std::move(*connected));
  co_await carryStream(link, streamID, relay);
}

}  // namespace

void Link::handleTCPConnect(ByteView payload) {
  auto streamID = protocol::decodeTCPConnectPayload(payload);
  if (!streamID) return;
  std::shared_ptr<tcpRelay> relay = openStream<tcpRelay>(*this, *streamID);
  if (relay) {
    spawn(tcpStream(*this, *streamID, relay, std::string(protocol::tcpConnectVisitor(payload))),
          "tcp stream");
  }
}

void Link::handleTCPData(ByteView payload, const std::shared_ptr<const protocol::Bytes>& message) {
  auto data = protocol::decodeTCPDataPayload(payload);
  if (!data || data->data.empty()) return;
  streamData<tcpRelay>(*this, data->streamId, {message, data->data, false});
}

void Link::handleTCPClose(ByteView payload) {
  auto streamID = protocol::decodeTCPClosePayload(payload);
  if (streamID) streamClosed<tcpRelay>(*this, *streamID);
}

void Link::stopStreams() {
  stopAll<wsRelay>(*this);
  stopAll<tcpRelay>(*this);
}

}  // namespace brivvo::tunnel
