// TCP stream relay: each stream the service opens becomes a TCP connection to
// localhost at the local port, and bytes are relayed both ways until either
// side ends the stream.
//
// The handlers run on the reader, one frame at a time, so a stream's frames
// act in arrival order and a close acts after every earlier write of that
// stream. Each open stream has a pump that reads the local connection and
// awaits every send, so its data frames leave in read order, its close last,
// and it never outruns the link.
//
// tcpConns needs no lock: every task runs on the one thread of ioc, and a
// table operation contains no co_await, so nothing can come between a lookup
// and the insertion or removal that follows it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Connects to "localhost:<port>", trying its addresses in the resolver's
// order. No time limit of its own: a refused port fails at once, and the
// system's connect limit covers an address that never answers.
awaitable<Expected<tcp::socket>> connectLocal(asio::any_io_executor executor,
                                              std::int64_t localPort) {
  if (localPort < 1 || localPort > 65535) {
    co_return Error{"invalid local port " + std::to_string(localPort)};
  }
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] =
      co_await resolver.async_resolve("localhost", std::to_string(localPort), kNoThrow);
  if (resolveError) co_return Error{"resolve localhost: " + resolveError.message()};
  tcp::socket socket(executor);
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (connectError) co_return Error{"dial localhost: " + connectError.message()};
  // Relayed bytes often belong to request/response protocols; small writes
  // must not wait for an acknowledgement.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

// Ends the local connection both ways; a read pending in the pump then fails.
void closeLocal(tcpRelay& relay) {
  boost::system::error_code ignored;
  relay.conn.shutdown(tcp::socket::shutdown_both, ignored);
  relay.conn.close(ignored);
}

awaitable<void> tcpPump(Tunnel::Impl& tunnel, std::uint32_t streamID,
                        std::shared_ptr<tcpRelay> relay) {
  // Made once for the stream's life and left uninitialised, so an idle
  // stream costs no more than the pages its reads have touched.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kTCPReadBufferBytes);
  for (;;) {
    auto [ec, n] = co_await relay->conn.async_read_some(
        asio::buffer(buffer.get(), kTCPReadBufferBytes), kNoThrow);
    // The end of the local byte stream ends the whole stream; bytes that came
    // together with a failure are not sent.
    if (ec) break;
    co_await tunnel.sendTCPData(streamID, ByteView(buffer.get(), n));
  }
  // The entry goes before the close is sent, so the stream is gone from the
  // table by the time the service can see its end. A newer stream under the
  // same ID keeps its entry.
  auto entry = tunnel.tcpConns.find(streamID);
  if (entry != tunnel.tcpConns.end() && entry->second == relay) tunnel.tcpConns.erase(entry);
  if (!relay->superseded) co_await tunnel.sendTCPClose(streamID);
}

}  // namespace

awaitable<void> Tunnel::Impl::handleTCPConnect(ByteView payload) {
  auto streamID = protocol::decodeTCPConnectPayload(payload);
  if (!streamID) co_return;
  // An open frame for an ID still in use means the service has given the
  // earlier stream up; its connection must not leak.
  if (auto earlier = tcpConns.find(*streamID); earlier != tcpConns.end()) {
    earlier->second->superseded = true;
    closeLocal(*earlier->second);
    tcpConns.erase(earlier);
  }
  auto connection = co_await connectLocal(ioc.get_executor(), localPort);
  if (!connection) {
    // Answered like a failed WebSocket dial, so the service can end the
    // public connection instead of holding it open.
    co_await sendTCPClose(*streamID);
    co_return;
  }
  auto relay = std::make_shared<tcpRelay>(std::move(*connection));
  tcpConns.insert_or_assign(*streamID, relay);
  spawn(tcpPump(*this, *streamID, relay), "tcp pump");
}

awaitable<void> Tunnel::Impl::handleTCPData(ByteView payload) {
  auto data = protocol::decodeTCPDataPayload(payload);
  if (!data) co_return;
  auto entry = tcpConns.find(data->streamId);
  if (entry == tcpConns.end() || data->data.empty()) co_return;
  // Held across the write: the pump may remove the entry meanwhile.
  std::shared_ptr<tcpRelay> relay = entry->second;
  // A failed write is ignored; the stream ends when its pump's read fails.
  (void)co_await asio::async_write(relay->conn,
                                   asio::buffer(data->data.data(), data->data.size()), kNoThrow);
}

awaitable<void> Tunnel::Impl::handleTCPClose(ByteView payload) {
  auto streamID = protocol::decodeTCPClosePayload(payload);
  if (!streamID) co_return;
  auto entry = tcpConns.find(*streamID);
  if (entry == tcpConns.end()) co_return;
  std::shared_ptr<tcpRelay> relay = std::move(entry->second);
  tcpConns.erase(entry);
  // Nothing is sent from here: the pump's read fails and the pump sends the
  // stream's one close frame.
  closeLocal(*relay);
}

awaitable<void> Tunnel::Impl::sendTCPData(std::uint32_t streamID, ByteView data) {
  co_await send(protocol::encodeTCPDataFrame(streamID, data));
}

awaitable<void> Tunnel::Impl::sendTCPClose(std::uint32_t streamID) {
  co_await send(protocol::encodeTCPCloseFrame(streamID));
}

}  // namespace brivvo::tunnel
