/*
 * Turns a connection's HTTP upgrade into a WebSocket and hands it to a task that outlives the
 * request's handler. net::accept is given the stream by move, so whatever may still be answered as
 * a page has to be decided before that call. A visitor's upgrade is accepted at once, or only
 * after the tunnel's client has reported how its local server answered; a link's upgrade is
 * accepted and served as frames. Each accepted socket goes to the service's spawnCloser inside
 * whileCounted. The handler then gives back an empty result, so the connection serves no further
 * request.
 */
#include "server/public/upgrades.h"

#include <boost/beast/websocket.hpp>

#include "protocol/payloads.h"
#include "server/link/public_streams.h"
#include "server/link/tunnel_link.h"
#include "server/public/link_endpoint.h"
#include "server/rules/limits.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Without traffic for this long a WebSocket is pinged; with none for twice
// as long it is given up, so dead links and public sockets are noticed.
constexpr auto kWebSocketIdle = std::chrono::seconds(60);
// A tunnel link is checked as often as its client checks it: pinged after
// 20 s of silence, given up after 40 s.
constexpr auto kLinkIdle = std::chrono::seconds(20);

// What every accepted WebSocket shares: its time limits and the service's
// name in the 101.
net::AcceptOptions acceptOptions(std::uint64_t readLimit,
                                 std::chrono::seconds idle = kWebSocketIdle) {
  net::AcceptOptions options;
  options.handshakeTimeout = std::chrono::seconds(30);
  // The option holds the time to give up, twice the silence before a ping: 60 s gives 120 s for a
  // visitor's socket, 20 s gives 40 s for a link.
  options.idleTimeout = idle * 2;
  options.readLimit = readLimit;
  options.decorate = [](websocket::response_type& response) {
    response.set(http::field::server, "brivvo-server");
  };
  return options;
}

// Runs a connection's task while holding its place in the count.
asio::awaitable<void> whileCounted([[maybe_unused]] std::shared_ptr<void> counted,
                                   asio::awaitable<void> task) {
  // The count's holder is a by-value parameter, so it lives in the coroutine's frame until the
  // task has ended. Dropping the parameter as unused would give the place back while the socket is
  // still open.
  co_await std::move(task);
}

// Used when the link has no handshake extension: the visitor gets its 101 before the client hears
// of the stream, so no subprotocol chosen by a local server can be put in it.
template <class Stream>
asio::awaitable<void> acceptPublicWebSocket(VisitorConnection<Stream>& connection,
                                            const PublicRequestFacts& request,
                                            const RequestHead& head,
                                            std::shared_ptr<TunnelLink> link) {
  auto accepted = co_await net::accept(std::move(connection.stream), connection.buffer, head.get(),
                                       acceptOptions(connection.options().maxWsMessage));
  // The stream has been moved away by now, so a failed handshake ends here without a page.
  if (!accepted) co_return;
  // Closed with a handshake when the tunnel ends, like a link.
  std::shared_ptr<net::WebSocketEndpoint> peer = std::move(*accepted);
  connection.service->spawnCloser(
      whileCounted(connection.info.counted,
                   relayWebSocket(link, peer, request.target, connection.info.peerAddress)),
      "websocket stream");
}

// Begins a stream on the link, sends the client a connect frame and waits for its verdict; the
// visitor's 101 comes last. Until then the connection still speaks HTTP, which is why each refusal
// on the way can be an ordinary page, sent with keep-alive off.
template <class Stream>
asio::awaitable<Handled> openThroughClient(VisitorConnection<Stream>& connection,
                                           const PublicRequestFacts& request,
                                           const RequestHead& head,
                                           std::shared_ptr<TunnelLink> link) {
  const auto& upgrade = head.get();
  protocol::HeaderMap handshake;
  for (const auto field : {http::field::host, http::field::sec_websocket_protocol,
                           http::field::origin, http::field::cookie}) {
    // Beast keeps fields of the same name next to each other, so walking on from the first match
    // until the name changes collects repeated ones, such as two Cookie lines, in their order.
    for (auto it = upgrade.find(field); it != upgrade.end() && it->name() == field; ++it) {
      handshake[std::string(it->name_string())].emplace_back(it->value());
    }
  }
  if (!link->settled()) co_await link->awaitSettled();
  std::shared_ptr<WebSocketOpening> opening =
      beginWebSocket(link, request.target, connection.info.peerAddress);
  if (!opening) {
    co_return co_await connection.page(
        request,
        makePage(502, "502 Bad Gateway\n\nThe tunnel ended before the WebSocket was opened.\n"), {},
        false);
  }
  auto open = protocol::encodeWSConnectFrame(opening->streamId(), request.target, handshake);
  // The stream has begun though nothing was sent for it, so it is marked refused and abandoned
  // before the visitor is answered.
  if (!open) {
    opening->refused(400, "not opened: " + open.error().message);
    opening->abandon();
    co_return co_await connection.page(
        request, makePage(400, "400 Bad Request\n\n" + open.error().message + "\n"), {}, false);
  }
  // The frame travels in its own stream's flow, and its id is what the wait below uses to find the
  // answer.
  link->postFrame(net::inFlow(std::move(*open), net::streamFlow(opening->streamId())));
  const TunnelLink::WSOpened opened =
      co_await link->awaitOpened(opening->streamId(), kWebSocketOpenLimit);
  // Anything but 101 counts as a refusal. The status meant for the public is worked out once, so
  // the opening and the visitor's page give the same one.
  if (opened.status != 101) {
    const int status = opened.publicStatus();
    opening->refused(status, opened.refusal());
    opening->abandon();
    co_return co_await connection.page(
        request,
        makePage(status, std::to_string(status) + " " + reasonPhrase(status) +
                             "\n\nThe tunnel's local server did not open the WebSocket.\n"),
        {}, false);
  }
  net::AcceptOptions accepting = acceptOptions(connection.options().maxWsMessage);
  // This replaces the decorator set by acceptOptions, so the server name has to be set again. With
  // a 101 the text is the chosen subprotocol: "chat" becomes the Sec-WebSocket-Protocol value,
  // while an empty text leaves the field out. It is captured by value for use during the
  // handshake.
  accepting.decorate = [chosen = opened.text](websocket::response_type& response) {
    response.set(http::field::server, "brivvo-server");
    if (!chosen.empty()) response.set(http::field::sec_websocket_protocol, chosen);
  };
  auto accepted =
      co_await net::accept(std::move(connection.stream), connection.buffer, upgrade, accepting);
  // The local side is already open when the visitor's handshake fails, so the stream must be
  // abandoned here; no page can follow on the moved stream.
  if (!accepted) {
    opening->abandon();
    co_return Handled{};
  }
  std::shared_ptr<net::WebSocketEndpoint> peer = std::move(*accepted);
  connection.service->spawnCloser(
      whileCounted(connection.info.counted, opening->serve(peer, request.target)),
      "websocket stream");
  co_return Handled{};
}

}  // namespace

// Differs from a visitor's socket in its limits: messages are bounded by the registration size
// rather than the configured WebSocket size, and silence is noticed sooner.
template <class Stream>
asio::awaitable<void> takeOverAsLink(VisitorConnection<Stream>& connection,
                                     const RequestHead& head) {
  // A link's messages are link frames, read by the endpoint's own reader
  // straight into the buffers their bodies are handed on in.
  net::AcceptOptions options = acceptOptions(kMaxRegistrationMessage, kLinkIdle);
  options.ownReader =
      net::AcceptOptions::OwnReader{protocol::kFrameHeaderSize, protocol::frameSize};
  auto accepted = co_await net::accept(std::move(connection.stream), connection.buffer, head.get(),
                                       std::move(options));
  if (!accepted) co_return;
  // A link ends with a closing handshake of its own, so stopping the
  // service lets it finish rather than cutting it.
  std::shared_ptr<net::WebSocketEndpoint> peer = std::move(*accepted);
  connection.service->spawnCloser(
      whileCounted(connection.info.counted, serveLink(connection.service, connection.cluster, peer,
                                                      connection.info.peerAddress)),
      "link");
}

template <class Stream>
asio::awaitable<Handled> openPublicWebSocket(VisitorConnection<Stream>& connection,
                                             const PublicRequestFacts& request,
                                             const RequestHead& head,
                                             std::shared_ptr<TunnelLink> link) {
  // Checked ahead of both ways of opening, while the stream can still carry the 503.
  if (!link->roomForStream()) co_return co_await connection.busy(request);
  if (link->wsHandshake()) co_return co_await openThroughClient(connection, request, head, link);
  // Whether or not the handshake worked, the result is empty: status 0 means nothing to log, and
  // the connection is not used again.
  co_await acceptPublicWebSocket(connection, request, head, link);
  co_return Handled{};
}

// The templates are defined in this source file, so other files can link only to the instances
// named here. A further stream type needs its own lines.
template asio::awaitable<void> takeOverAsLink(VisitorConnection<PlainStream>&, const RequestHead&);
template asio::awaitable<void> takeOverAsLink(VisitorConnection<TlsStream>&, const RequestHead&);
template asio::awaitable<Handled> openPublicWebSocket(VisitorConnection<PlainStream>&,
                                                      const PublicRequestFacts&, const RequestHead&,
                                                      std::shared_ptr<TunnelLink>);
template asio::awaitable<Handled> openPublicWebSocket(VisitorConnection<TlsStream>&,
                                                      const PublicRequestFacts&, const RequestHead&,
                                                      std::shared_ptr<TunnelLink>);

}  // namespace brivvo::server
