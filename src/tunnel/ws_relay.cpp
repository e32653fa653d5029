// WebSocket stream relay: each stream the service opens becomes a WebSocket
// connection to the local server at the same path, and messages are relayed
// both ways until either side ends the stream.
//
// The reader hands each stream's frames to the stream's inbox in arrival
// order; once the stream's task has dialled, they are written in that order, so a
// close from the service acts after every earlier message of that stream.
// Each open stream has a pump that reads the local connection and sends what
// it reads, its close last; it waits while the link is backed up.
//
// wsConns needs no lock: every task runs on the one thread of ioc, and a
// table operation contains no co_await, so nothing can come between a lookup
// and the insertion or removal that follows it.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/payloads.h"
#include "util/ascii.h"
#include "tunnel/forward_rules.h"
#include "tunnel/relays.h"
#include "tunnel/tunnel_impl.h"

namespace brivvo::tunnel {

namespace {

// Close code for an open refused because too many streams are open.
constexpr std::uint16_t kWSCloseTryAgainLater = 1013;

using boost::asio::awaitable;
using protocol::ByteView;

// With the handshake extension the service waits this long for the report
// (and gives up on its own after 10 s); the dial is cut a little earlier, so
// the report is a clear failure rather than silence.
constexpr std::chrono::milliseconds kHandshakeDialLimit{9'000};

// Local WebSocket connections (a development server's hot reload, say) carry
// small messages; a small read buffer keeps an idle stream cheap.
constexpr std::size_t kLocalReadBufferBytes = 8 * 1024;

// The stream's end as the service hears it, sent once. The entry goes first,
// so the stream is gone from the table by the time the service can see its
// end; a newer stream under the same ID keeps its entry.
awaitable<void> finishStream(Tunnel::Impl& tunnel, std::uint32_t streamID,
                             const std::shared_ptr<wsRelay>& relay, std::uint16_t code,
                             std::string reason) {
  auto entry = tunnel.wsConns.find(streamID);
  if (entry != tunnel.wsConns.end() && entry->second == relay) tunnel.wsConns.erase(entry);
  relay->stop();
  if (relay->superseded || relay->closeSent) co_return;
  relay->closeSent = true;
  if (relay->failure) {
    code = protocol::kWSCloseInternalError;
    reason = *relay->failure;
  }
  (void)co_await tunnel.sendWSClose(streamID, code, reason);
}

awaitable<void> wsPump(Tunnel::Impl& tunnel, std::uint32_t streamID,
                       std::shared_ptr<wsRelay> relay) {
  (void)co_await net::pumpToLink(*relay->conn, streamID, tunnel);
  // Whatever ended the local connection, the service hears "going away"; the
  // local server's own code and reason are not passed on.
  co_await finishStream(tunnel, streamID, relay, protocol::kWSCloseGoingAway,
                        std::string(protocol::kWSLocalClosedReason));
}

// With the handshake extension: the fields of the public request's upgrade
// that the local server sees too, the Host as for HTTP requests.
std::vector<std::pair<std::string, std::string>> handshakeFields(const Tunnel::Impl& tunnel,
                                                                 const protocol::HeaderMap& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Host", forwardedHost(fields, tunnel.localPort, tunnel.hostHeaderRewrite));
  auto joined = [&](std::string_view name, std::string_view separator) {
    const std::vector<std::string>* values = nullptr;
    for (const auto& [field, list] : fields) {
      if (asciiLower(field) == asciiLower(name)) values = &list;
    }
    if (values == nullptr || values->empty()) return;
    std::string value;
    for (const auto& one : *values) {
      // Nothing that could end the line or the head early.
      if (one.find_first_of("\r\n") != std::string::npos) return;
      if (!value.empty()) value += separator;
      value += one;
    }
    out.emplace_back(std::string(name), value);
  };
  joined("Sec-WebSocket-Protocol", ", ");
  joined("Origin", ", ");
  joined("Cookie", "; ");
  return out;
}

awaitable<void> wsStream(Tunnel::Impl& tunnel, std::uint32_t streamID,
                         std::shared_ptr<wsRelay> relay, Expected<std::string> url,
                         std::string path, std::optional<protocol::HeaderMap> handshake) {
  if (!url) {
    if (handshake) (void)tunnel.writer.post(protocol::encodeWSOpenedFrame(streamID, 0, url.error().message));
    tunnel.tellStreamFailed("WebSocket " + path, url.error().message);
    co_await finishStream(tunnel, streamID, relay, protocol::kWSCloseInternalError,
                          url.error().message);
    co_return;
  }
  // The handshake carries only the client's own fields: no header of the
  // public client's request reaches the local server.
  net::DialOptions options = tunnel.settings.dial;
  options.readBufferBytes = kLocalReadBufferBytes;
  if (handshake) {
    options.handshakeFields = handshakeFields(tunnel, *handshake);
    options.answer = std::make_shared<net::HandshakeAnswer>();
    options.timeout = std::min(options.timeout, kHandshakeDialLimit);
  }
  // Passed as copies: GCC 12 destroys a coroutine argument moved in from a
  // local twice.
  auto dialed = co_await net::dial(tunnel.ioc.get_executor(), *url, options, relay->dialing.slot());
  // The operations the slot was bound to have finished; what they left in it
  // must not be called by a later stop().
  relay->dialing.slot().clear();
  if (handshake) {
    // The service holds the public upgrade until it hears how this went.
    const net::HandshakeAnswer& answer = *options.answer;
    if (dialed && !relay->stopped) {
      (void)tunnel.writer.post(protocol::encodeWSOpenedFrame(streamID, 101, answer.subprotocol));
    } else if (answer.status >= 400 && answer.status <= 599) {
      (void)tunnel.writer.post(protocol::encodeWSOpenedFrame(
          streamID, static_cast<std::uint16_t>(answer.status), answer.reason));
    } else {
      (void)tunnel.writer.post(protocol::encodeWSOpenedFrame(
          streamID, 0, dialed ? "stream stopped" : dialed.error().message));
    }
  }
  if (!dialed || relay->stopped) {
    const std::string why = dialed ? "stream stopped" : dialed.error().message;
    if (!dialed && !relay->stopped) tunnel.tellStreamFailed("WebSocket " + path, why);
    co_await finishStream(tunnel, streamID, relay, protocol::kWSCloseInternalError, why);
    co_return;
  }
  relay->conn = std::make_unique<net::WebSocketConnection>(std::move(*dialed));
  tunnel.spawn(wsPump(tunnel, streamID, relay), "websocket pump");
  // What arrived during the dial is written now; later frames start a drain
  // task of their own. A failed write is not reported: the stream ends when
  // its pump's read fails. The service's close drops the local connection at
  // once, without a closing handshake.
  if (relay->startDrain()) co_await drainStream(relay);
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

void Tunnel::Impl::handleWSConnect(ByteView payload) {
  auto open = protocol::decodeWSConnectPayload(payload);
  if (!open) return;
  const std::uint32_t streamID = open->streamId;
  // An open frame for an ID still in use means the service has given the
  // earlier stream up; its connection must not leak.
  if (auto earlier = wsConns.find(streamID); earlier != wsConns.end()) {
    earlier->second->superseded = true;
    earlier->second->stop();
    wsConns.erase(earlier);
  }
  if (tcpConns.size() + wsConns.size() >= settings.maxStreams) {
    if (conn) startServing();
    (void)writer.post(protocol::encodeWSCloseFrame(streamID, kWSCloseTryAgainLater,
                                                   "too many open streams"));
    return;
  }
  auto relay = std::make_shared<wsRelay>(ioc.get_executor(), settings.streamInboxBytes);
  wsConns.insert_or_assign(streamID, relay);
  // The path as the terminal shows it: without its query, which may carry a
  // token of the local server's.
  std::string shown(open->path.substr(0, open->path.find('?')));
  if (shown.empty()) shown = "/";
  std::optional<protocol::HeaderMap> handshake;
  if (wsHandshake) handshake = protocol::readWSHandshake(open->rest);
  spawn(wsStream(*this, streamID, relay, localWebSocketURL(localPort, open->path), shown,
                 handshake),
        "websocket stream");
}

void Tunnel::Impl::handleWSData(ByteView payload,
                                const std::shared_ptr<const protocol::Bytes>& message) {
  auto data = protocol::decodeWSDataPayload(payload);
  if (!data) return;
  auto entry = wsConns.find(data->streamId);
  if (entry == wsConns.end()) return;
  if (data->kind != protocol::kWSKindText && data->kind != protocol::kWSKindBinary) return;
  if (pushToStream(*entry->second, {message, data->data, data->kind == protocol::kWSKindText})) {
    spawn(drainStream(entry->second), "websocket stream");
  }
}

void Tunnel::Impl::handleWSClose(ByteView payload) {
  auto streamID = protocol::decodeWSClosePayload(payload);
  if (!streamID) return;
  auto entry = wsConns.find(*streamID);
  if (entry == wsConns.end()) return;
  std::shared_ptr<wsRelay> relay = std::move(entry->second);
  wsConns.erase(entry);
  // What came before the close is written, then the local connection is
  // dropped.
  if (finishStreamInbox(*relay)) spawn(drainStream(relay), "websocket stream");
}

awaitable<Expected<void>> Tunnel::Impl::sendWSData(std::uint32_t streamID, std::uint8_t kind,
                                                   ByteView data) {
  co_return co_await send(protocol::encodeWSDataFrame(streamID, kind, data));
}

awaitable<Expected<void>> Tunnel::Impl::sendWSClose(std::uint32_t streamID, std::uint16_t code,
                                                    std::string_view reason) {
  co_return co_await send(protocol::encodeWSCloseFrame(streamID, code, reason));
}

}  // namespace brivvo::tunnel
