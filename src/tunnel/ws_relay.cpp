// WebSocket stream relay: each stream the service opens becomes a WebSocket
// connection to the local server at the same path, and messages are relayed
// both ways until either side ends the stream.
//
// The handlers run on the reader, one frame at a time, so a stream's frames
// act in arrival order and a close acts after every earlier write of that
// stream. Each open stream has a pump that reads the local connection and
// awaits every send, so its messages leave in arrival order, its close last,
// and it never outruns the link.
//
// wsConns needs no lock: every task runs on the one thread of ioc, and a
// table operation contains no co_await, so nothing can come between a lookup
// and the insertion or removal that follows it.
#include <string>

#include "protocol/payloads.h"
#include "tunnel/relays.h"
#include "tunnel/tunnel_impl.h"

namespace brivvo::tunnel {
namespace {

using boost::asio::awaitable;
using protocol::ByteView;

awaitable<void> wsPump(Tunnel::Impl& tunnel, std::uint32_t streamID,
                       std::shared_ptr<wsRelay> relay) {
  for (;;) {
    // Pings and the local server's close are answered inside the read; only
    // text and binary messages come out of it.
    auto result = co_await relay->conn->read();
    if (!result) break;
    const net::Message& message = result.message();
    co_await tunnel.sendWSData(
        streamID, message.text ? protocol::kWSKindText : protocol::kWSKindBinary, message.bytes());
  }
  // Whatever ended the local connection, the service hears "going away"; the
  // local server's own code and reason are not passed on.
  // The entry goes before the close is sent, so the stream is gone from the
  // table by the time the service can see its end. A newer stream under the
  // same ID keeps its entry.
  auto entry = tunnel.wsConns.find(streamID);
  if (entry != tunnel.wsConns.end() && entry->second == relay) tunnel.wsConns.erase(entry);
  if (!relay->superseded) {
    co_await tunnel.sendWSClose(streamID, protocol::kWSCloseGoingAway,
                                protocol::kWSLocalClosedReason);
  }
}

}  // namespace

Expected<std::string> localWebSocketURL(std::int64_t localPort, std::string_view path) {
  if (!path.empty() && path.front() != '/') {
    return Error{"refused path: a stream path must begin with \"/\""};
  }
  std::string url = "ws://localhost:" + std::to_string(localPort);
  if (path.empty()) {
    url += '/';
  } else {
    url += path;
  }
  return url;
}

awaitable<void> Tunnel::Impl::handleWSConnect(ByteView payload) {
  auto open = protocol::decodeWSConnectPayload(payload);
  if (!open) co_return;
  const std::uint32_t streamID = open->streamId;
  // An open frame for an ID still in use means the service has given the
  // earlier stream up; its connection must not leak.
  if (auto earlier = wsConns.find(streamID); earlier != wsConns.end()) {
    earlier->second->superseded = true;
    (void)earlier->second->conn->close();
    wsConns.erase(earlier);
  }
  auto url = localWebSocketURL(localPort, open->path);
  if (!url) {
    co_await sendWSClose(streamID, protocol::kWSCloseInternalError, url.error().message);
    co_return;
  }
  // The handshake carries only the client's own fields: no header of the
  // public client's request reaches the local server.
  auto dialed = co_await net::dial(ioc.get_executor(), *url, settings.dial);
  if (!dialed) {
    co_await sendWSClose(streamID, protocol::kWSCloseInternalError, dialed.error().message);
    co_return;
  }
  auto relay = std::make_shared<wsRelay>(std::move(*dialed));
  wsConns.insert_or_assign(streamID, relay);
  spawn(wsPump(*this, streamID, relay), "websocket pump");
}

awaitable<void> Tunnel::Impl::handleWSData(ByteView payload) {
  auto message = protocol::decodeWSDataPayload(payload);
  if (!message) co_return;
  auto entry = wsConns.find(message->streamId);
  if (entry == wsConns.end()) co_return;
  if (message->kind != protocol::kWSKindText && message->kind != protocol::kWSKindBinary) {
    co_return;
  }
  // Held across the write: the pump may remove the entry meanwhile.
  std::shared_ptr<wsRelay> relay = entry->second;
  // A failed write is ignored; the stream ends when its pump's read fails.
  (void)co_await relay->conn->write(message->data, message->kind == protocol::kWSKindText);
}

awaitable<void> Tunnel::Impl::handleWSClose(ByteView payload) {
  auto streamID = protocol::decodeWSClosePayload(payload);
  if (!streamID) co_return;
  auto entry = wsConns.find(*streamID);
  if (entry == wsConns.end()) co_return;
  std::shared_ptr<wsRelay> relay = std::move(entry->second);
  wsConns.erase(entry);
  // Dropped at once, without a closing handshake. Nothing is sent from here:
  // the pump's read fails and the pump sends the stream's one close frame.
  (void)relay->conn->close();
}

awaitable<void> Tunnel::Impl::sendWSData(std::uint32_t streamID, std::uint8_t kind, ByteView data) {
  co_await send(protocol::encodeWSDataFrame(streamID, kind, data));
}

awaitable<void> Tunnel::Impl::sendWSClose(std::uint32_t streamID, std::uint16_t code,
                                          std::string_view reason) {
  co_await send(protocol::encodeWSCloseFrame(streamID, code, reason));
}

}  // namespace brivvo::tunnel
