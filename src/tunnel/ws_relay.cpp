// WebSocket stream relay: each stream the service opens becomes a WebSocket
// connection to the local server at the same path, and messages are relayed
// both ways until either side ends the stream. What the stream does once the
// local socket is open it shares with TCP streams (stream_tasks.h); here is
// how the local socket is opened, and with the handshake extension, how the
// service hears the local server's answer.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/payloads.h"
#include "tunnel/forward_rules.h"
#include "tunnel/stream_tasks.h"
#include "util/ascii.h"

namespace brivvo::tunnel {

namespace {

using boost::asio::awaitable;
using protocol::ByteView;

// With the handshake extension the service waits this long for the report
// (and gives up on its own after 10 s); the dial is cut a little earlier, so
// the report is a clear failure rather than silence.
constexpr std::chrono::milliseconds kHandshakeDialLimit{9'000};

// Local WebSocket connections (a development server's hot reload, say) carry
// small messages; a small read buffer keeps an idle stream cheap.
constexpr std::size_t kLocalReadBufferBytes = 8 * 1024;

// With the handshake extension: the fields of the public request's upgrade
// that the local server sees too, the Host as for HTTP requests.
std::vector<std::pair<std::string, std::string>> handshakeFields(
    const TunnelSettings& settings, const protocol::HeaderMap& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Host", forwardedHost(fields, settings.localPort, settings.hostHeaderRewrite));
  auto joined = [&](std::string_view name, std::string_view separator) {
    const protocol::HeaderValues* values = nullptr;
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

// The report the service waits for before it answers the public upgrade.
protocol::Bytes openedReport(std::uint32_t streamID, bool dialed, bool stopped,
                             const net::HandshakeAnswer& answer, const std::string& cause) {
  if (dialed && !stopped) return protocol::encodeWSOpenedFrame(streamID, 101, answer.subprotocol);
  if (answer.status >= 400 && answer.status <= 599) {
    return protocol::encodeWSOpenedFrame(streamID, static_cast<std::uint16_t>(answer.status),
                                         answer.reason);
  }
  return protocol::encodeWSOpenedFrame(streamID, 0, cause);
}

awaitable<void> wsStream(Link& link, std::uint32_t streamID, std::shared_ptr<wsRelay> relay,
                         Expected<std::string> url, std::string path,
                         std::optional<protocol::HeaderMap> handshake) {
  if (!url) {
    if (handshake) {
      (void)link.post(net::inFlow(protocol::encodeWSOpenedFrame(streamID, 0, url.error().message),
                                  net::streamFlow(streamID)));
    }
    link.tellStreamFailed("WebSocket " + path, url.error().message);
    co_await finishStream(link, streamID, relay, protocol::kWSCloseInternalError,
                          url.error().message);
    co_return;
  }
  // The handshake carries only the client's own fields, and with the
  // extension those the service passed on: no other header of the public
  // client's request reaches the local server.
  net::DialOptions options = link.settings().dial;
  options.readBufferBytes = kLocalReadBufferBytes;
  if (handshake) {
    options.handshakeFields = handshakeFields(link.settings(), *handshake);
    options.answer = std::make_shared<net::HandshakeAnswer>();
    options.timeout = std::min(options.timeout, kHandshakeDialLimit);
  }
  auto dialed =
      co_await net::dial(link.context().get_executor(), *url, options, relay->dialing.slot());
  // The operations the slot was bound to have finished; what they left in it
  // must not be called by a later stop().
  relay->dialing.slot().clear();
  const std::string why = dialed ? "stream stopped" : dialed.error().message;
  if (handshake) {
    (void)link.post(net::inFlow(
        openedReport(streamID, dialed.ok(), relay->stopped, *options.answer, why),
        net::streamFlow(streamID)));
  }
  if (!dialed || relay->stopped) {
    if (!dialed && !relay->stopped) link.tellStreamFailed("WebSocket " + path, why);
    co_await finishStream(link, streamID, relay, protocol::kWSCloseInternalError, why);
    co_return;
  }
  relay->conn = std::make_unique<net::WebSocketConnection>(std::move(*dialed));
  co_await carryStream(link, streamID, relay);
}

}  // namespace

Expected<std::string> localWebSocketURL(std::int64_t localPort, std::string_view path) {
  if (pathFault(path)) return Error{"refused path: a stream path must begin with \"/\""};
  std::string url = "ws://localhost:" + std::to_string(localPort);
  url += path.empty() ? std::string("/") : localTarget(path);
  return url;
}

void Link::handleWSConnect(ByteView payload) {
  auto open = protocol::decodeWSConnectPayload(payload);
  if (!open) return;
  std::shared_ptr<wsRelay> relay = openStream<wsRelay>(*this, open->streamId);
  if (!relay) return;
  // The path as the terminal shows it: without its query, which may carry a
  // token of the local server's.
  std::string shown(open->path.substr(0, open->path.find('?')));
  if (shown.empty()) shown = "/";
  std::optional<protocol::HeaderMap> handshake;
  if (wsHandshake()) handshake = protocol::readWSHandshake(open->rest);
  spawn(wsStream(*this, open->streamId, relay, localWebSocketURL(settings().localPort, open->path),
                 shown, handshake),
        "websocket stream");
}

void Link::handleWSData(ByteView payload, const std::shared_ptr<const protocol::Bytes>& message) {
  auto data = protocol::decodeWSDataPayload(payload);
  if (!data) return;
  if (data->kind != protocol::kWSKindText && data->kind != protocol::kWSKindBinary) return;
  streamData<wsRelay>(*this, data->streamId,
                      {message, data->data, data->kind == protocol::kWSKindText});
}

void Link::handleWSClose(ByteView payload) {
  auto streamID = protocol::decodeWSClosePayload(payload);
  if (streamID) streamClosed<wsRelay>(*this, *streamID);
}

}  // namespace brivvo::tunnel
