// The listener and everything that happens on one accepted connection: TLS
// detection, reading public requests, routing them by Host, forwarding them
// over a tunnel and writing the answers, and the hand-over of WebSocket
// upgrades to a link or a relayed stream.

#include "server/server.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

#include "net/websocket.h"
#include "server/forward_rules.h"
#include "server/routing.h"
#include "server/service.h"
#include "server/service_pages.h"
#include "util/log.h"

namespace brivvo::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Without traffic for this long a WebSocket is pinged; with none for twice
// as long it is given up, so dead links and public sockets are noticed.
constexpr auto kWebSocketIdle = std::chrono::seconds(60);

// What every accepted WebSocket shares: its time limits and the service's
// name in the 101.
net::AcceptOptions acceptOptions(std::uint64_t readLimit) {
  net::AcceptOptions options;
  options.handshakeTimeout = std::chrono::seconds(30);
  options.idleTimeout = kWebSocketIdle * 2;
  options.readLimit = readLimit;
  options.decorate = [](websocket::response_type& response) {
    response.set(http::field::server, "brivvo-server");
  };
  return options;
}

// ---- Responses ----

std::string reasonPhrase(int status) {
  if (status == 508) return "Loop Detected";
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return "";
  return std::string(http::obsolete_reason(known));
}

struct ConnectionInfo {
  std::string peerAddress;
  std::string scheme;  // as the public client sees it
};

template <class Stream>
asio::awaitable<bool> writeResponse(Stream& stream, int status, const HeaderLines& lines,
                                    protocol::ByteView body, bool keepAlive,
                                    std::chrono::milliseconds limit) {
  std::string head;
  head.reserve(256);
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  head.append(reasonPhrase(status)).append("\r\n");
  for (const auto& [name, value] : lines) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!keepAlive) head.append("Connection: close\r\n");
  head.append("\r\n");
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            asio::buffer(body.data(), body.size())};
  beast::get_lowest_layer(stream).expires_after(limit);
  auto [ec, n] = co_await asio::async_write(stream, buffers, kNoThrow);
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> writePage(Stream& stream, const Page& page, bool keepAlive, bool headOnly,
                                std::chrono::milliseconds limit, HeaderLines extra = {}) {
  HeaderLines lines = std::move(extra);
  lines.emplace_back("Content-Type", "text/plain; charset=utf-8");
  lines.emplace_back("Content-Length", std::to_string(page.body.size()));
  protocol::ByteView body = headOnly ? protocol::ByteView() : protocol::asBytes(page.body);
  co_return co_await writeResponse(stream, page.status, lines, body, keepAlive, limit);
}

// Built outside co_await expressions: GCC 12 miscompiles braced aggregates
// holding string literals there.
Page makePage(int status, std::string body) { return Page{status, std::move(body)}; }

Page answerPage(const ForwardAnswer& answer, const ServerOptions& options) {
  switch (answer.kind) {
    case ForwardAnswer::Kind::clientError:
      return makePage(
          502,
          "502 Bad Gateway\n\nThe tunnel's client could not get an answer from its local "
          "server:\n" +
              answer.text + "\n");
    case ForwardAnswer::Kind::linkEnded:
      return makePage(502, "502 Bad Gateway\n\nThe tunnel ended before the request was answered (" +
                               answer.text + ").\n");
    case ForwardAnswer::Kind::timedOut:
      return makePage(504, "504 Gateway Timeout\n\nThe tunnel gave no answer within " +
                               std::to_string(options.requestTimeout.count()) + " ms.\n");
    case ForwardAnswer::Kind::refused:
      return makePage(400, "400 Bad Request\n\nThe request cannot be carried through the tunnel: " +
                               answer.text + ".\n");
    case ForwardAnswer::Kind::response:
      break;
  }
  return makePage(502, "502 Bad Gateway\n\nThe tunnel's client answered with the status " +
                           std::to_string(answer.status) + ", which is not a final HTTP status.\n");
}

bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The service's pages write through this: whole responses on a connection
// that may serve more requests, or an event stream that ends it.
template <class Stream>
class PageConnectionOn final : public PageConnection {
 public:
  PageConnectionOn(Stream& stream, bool keepAlive, bool headOnly, std::chrono::milliseconds limit)
      : stream_(stream), keepAlive_(keepAlive), headOnly_(headOnly), limit_(limit) {}

  asio::awaitable<bool> respond(int status, HeaderLines headers, std::string body) override {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    protocol::ByteView bytes = headOnly_ ? protocol::ByteView() : protocol::asBytes(body);
    co_return co_await writeResponse(stream_, status, headers, bytes, keepAlive_, limit_);
  }

  asio::awaitable<bool> beginStream(int status, HeaderLines headers) override {
    bool written = co_await writeResponse(stream_, status, headers, {}, false, limit_);
    // An open stream may stay quiet for long; each write has its own limit.
    beast::get_lowest_layer(stream_).expires_never();
    co_return written;
  }

  asio::awaitable<bool> writePart(std::string_view bytes) override {
    beast::get_lowest_layer(stream_).expires_after(limit_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kNoThrow);
    beast::get_lowest_layer(stream_).expires_never();
    co_return !ec;
  }

 private:
  Stream& stream_;
  bool keepAlive_;
  bool headOnly_;
  std::chrono::milliseconds limit_;
};

// ---- One connection ----

// Ends a connection whose last request body was left unread without losing
// the answer just written: closing a socket that holds unread bytes makes the
// kernel send a reset, which can destroy the answer before the client has
// read it. So stop sending, read and drop what still comes for a moment,
// then close.
template <class Stream>
asio::awaitable<void> lingeringClose(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
  lowest.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> scratch;
  std::size_t drained = 0;
  while (drained < (8u << 20)) {
    auto [ec, n] = co_await lowest.async_read_some(asio::buffer(scratch), kNoThrow);
    if (ec) break;
    drained += n;
  }
  lowest.close();
}

// Serves requests until the connection ends or is handed to a WebSocket.
// Sets unreadBody when it ends the connection with a request body unread.
template <class Stream>
asio::awaitable<void> serveHttp(std::shared_ptr<Service> service, Stream& stream,
                                beast::flat_buffer& buffer, const ConnectionInfo& info,
                                bool& unreadBody) {
  const ServerOptions& options = service->options();
  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kMaxHeaderBytes);
    // The limit covers waiting for the next request of a kept-alive
    // connection as well as the header itself.
    beast::get_lowest_layer(stream).expires_after(options.headerTimeout);
    auto [readError, headerBytes] =
        co_await http::async_read_header(stream, buffer, head, kNoThrow);
    if (readError == http::error::header_limit) {
      co_await writePage(stream, makePage(431, "431 Request Header Fields Too Large\n"), false,
                         false, options.headerTimeout);
      co_return;
    }
    if (readError) {
      if (isParseError(readError)) {
        co_await writePage(stream,
                           makePage(400, "400 Bad Request\n\n" + readError.message() + "\n"), false,
                           false, options.headerTimeout);
      }
      co_return;
    }

    const auto started = Clock::now();
    const auto& request = head.get();
    HeaderView lines;
    for (const auto& field : request) {
      lines.emplace_back(std::string_view(field.name_string().data(), field.name_string().size()),
                         std::string_view(field.value().data(), field.value().size()));
    }
    const std::string method(request.method_string());
    const std::string target(request.target());
    const std::string host(request[http::field::host]);
    const bool headOnly = request.method() == http::verb::head;
    const bool hasBody = head.chunked() || head.content_length().value_or(0) > 0;
    bool keepAlive = request.keep_alive() && !service->stopping();

    AccessRecord record;
    record.tunnel = "-";
    record.method = method;
    record.target = target;
    auto finish = [&](int status, std::uint64_t bytes) {
      record.status = status;
      record.bytes = bytes;
      record.duration =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
      service->accessLog(record);
    };
    // Answers a request without reading its body; a body left unread ends
    // the connection, as its bytes would be taken for the next request.
    auto page = [&](const Page& answer, HeaderLines extra = {}) -> asio::awaitable<bool> {
      bool keep = keepAlive && !hasBody;
      unreadBody = hasBody;
      bool written = co_await writePage(stream, answer, keep, headOnly, options.requestTimeout,
                                        std::move(extra));
      finish(answer.status, headOnly ? 0 : answer.body.size());
      const bool reusable = written && keep;
      co_return reusable;
    };

    if (lines.size() > kMaxHeaderLines) {
      keepAlive = false;
      co_await page(makePage(431, "431 Request Header Fields Too Large\n"));
      co_return;
    }
    if (target.empty() || target.front() != '/') {
      keepAlive = false;
      co_await page(makePage(400, "400 Bad Request\n\nThe request target must be a path.\n"));
      co_return;
    }
    if (request.version() >= 11 && host.empty()) {
      keepAlive = false;
      co_await page(makePage(400, "400 Bad Request\n\nThe request names no Host.\n"));
      co_return;
    }

    HostRoute route = routeHost(host, service->domain());
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));

    if (route.kind != HostKind::tunnel && path == kLinkPath) {
      if (websocket::is_upgrade(request)) {
        auto accepted = co_await net::accept(std::move(stream), buffer, request,
                                             acceptOptions(kMaxRegistrationMessage));
        if (!accepted) co_return;
        // A link ends with a closing handshake of its own, so stopping the
        // service lets it finish rather than cutting it.
        std::shared_ptr<net::WebSocketEndpoint> peer = std::move(*accepted);
        service->spawnCloser(serveLink(service, peer, info.peerAddress), "link");
        co_return;
      }
      HeaderLines upgradeHint(1, {"Upgrade", "websocket"});
      if (!co_await page(makePage(426,
                                  "426 Upgrade Required\n\nThis is the endpoint of tunnel links; "
                                  "brivvo tunnel connects here with a WebSocket.\n"),
                         std::move(upgradeHint))) {
        co_return;
      }
      continue;
    }
    if (route.kind == HostKind::service ||
        (route.kind == HostKind::unknown && servedOnOtherHosts(host, target))) {
      PageRequest pageRequest;
      pageRequest.method = method;
      pageRequest.target = target;
      pageRequest.host = host;
      pageRequest.origin = std::string(request[http::field::origin]);
      pageRequest.scheme = info.scheme;
      if (hasBody) {
        http::request_parser<http::string_body> withBody(std::move(head));
        withBody.body_limit(kMaxPageBody);
        beast::get_lowest_layer(stream).expires_after(options.headerTimeout);
        auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, withBody, kNoThrow);
        if (bodyError == http::error::body_limit) {
          unreadBody = true;
          co_await writePage(stream, makePage(413, "413 Content Too Large\n"), false, headOnly,
                             options.requestTimeout);
          finish(413, 0);
          co_return;
        }
        if (bodyError) co_return;
        pageRequest.body = std::move(withBody.get().body());
      }
      PageConnectionOn<Stream> connection(stream, keepAlive, headOnly, options.requestTimeout);
      PageOutcome outcome = co_await servePage(service, std::move(pageRequest), connection);
      finish(outcome.status, outcome.bytes);
      if (!outcome.reusable || !keepAlive) co_return;
      continue;
    }
    if (route.kind == HostKind::unknown) {
      if (!co_await page(unknownHostPage(host))) co_return;
      continue;
    }

    std::shared_ptr<TunnelLink> link = service->findTunnel(route.tunnelName);
    if (!link) {
      if (!co_await page(noSuchTunnelPage(route.tunnelName, service->domain()))) co_return;
      continue;
    }
    record.tunnel = link->name();
    if (cameThroughUs(lines, service->domain())) {
      if (!co_await page(
              makePage(508,
                       "508 Loop Detected\n\nThis request came back in through one of "
                       "this service's own tunnels; forwarding it again would loop. Point "
                       "the tunnel at the local server, not at the tunnel service.\n"))) {
        co_return;
      }
      continue;
    }

    if (websocket::is_upgrade(request)) {
      auto accepted =
          co_await net::accept(std::move(stream), buffer, request, acceptOptions(options.maxBody));
      if (!accepted) co_return;
      // Closed with a handshake when the tunnel ends, like a link.
      std::shared_ptr<net::WebSocketEndpoint> peer = std::move(*accepted);
      service->spawnCloser(relayWebSocket(link, peer, target), "websocket stream");
      co_return;
    }

    if (head.content_length().value_or(0) > options.maxBody) {
      keepAlive = false;
      co_await page(makePage(413, "413 Content Too Large\n\nThe request body exceeds " +
                                      std::to_string(options.maxBody) + " bytes.\n"));
      co_return;
    }
    const bool expectsContinue =
        beast::iequals(request[http::field::expect], "100-continue") && request.version() >= 11;

    // Built while the views in `lines` still point into the header parser.
    ForwardContext context{info.peerAddress, info.scheme, host, service->domain()};
    protocol::HeaderMap forwardedHeaders = requestHeaderMap(lines, context);

    http::request_parser<http::vector_body<std::uint8_t>> whole(std::move(head));
    whole.body_limit(options.maxBody);
    if (expectsContinue && hasBody) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::get_lowest_layer(stream).expires_after(options.requestTimeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
      if (ec) co_return;
    }
    error_code bodyError;
    if (hasBody) {
      beast::get_lowest_layer(stream).expires_after(options.requestTimeout);
      auto [bodyReadError, bodyBytes] = co_await http::async_read(stream, buffer, whole, kNoThrow);
      bodyError = bodyReadError;
    }
    if (bodyError == http::error::body_limit) {
      // Part of the body is still on its way; the connection cannot be
      // reused.
      keepAlive = false;
      unreadBody = true;
      co_await writePage(stream,
                         makePage(413, "413 Content Too Large\n\nThe request body exceeds " +
                                           std::to_string(options.maxBody) + " bytes.\n"),
                         false, headOnly, options.requestTimeout);
      finish(413, 0);
      co_return;
    }
    if (bodyError) co_return;
    beast::get_lowest_layer(stream).expires_never();

    PublicRequest forwarded{method, target, std::move(forwardedHeaders),
                            std::move(whole.get().body())};
    ForwardAnswer answer = co_await link->forward(std::move(forwarded));

    if (answer.kind != ForwardAnswer::Kind::response || answer.status < 200 ||
        answer.status > 999) {
      if (!co_await page(answerPage(answer, options))) co_return;
      continue;
    }
    ResponseShape shape{answer.status, headOnly};
    protocol::ByteView body = responseHasNoBody(shape) ? protocol::ByteView() : answer.body;
    HeaderLines responseLines = responseHeaderLines(answer.headers, body.size(), shape);
    bool written = co_await writeResponse(stream, answer.status, responseLines, body, keepAlive,
                                          options.requestTimeout);
    finish(answer.status, body.size());
    if (!written || !keepAlive) co_return;
  }
}

asio::awaitable<void> serveConnection(std::shared_ptr<Service> service,
                                      std::shared_ptr<ssl::context> tls, tcp::socket socket) {
  error_code ec;
  ConnectionInfo info;
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  info.peerAddress = remote.address().to_string();
  socket.set_option(tcp::no_delay(true), ec);

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  if (tls) {
    // TLS and plain HTTP share the listener: the first bytes tell which.
    stream.expires_after(service->options().headerTimeout);
    auto [detectError, isTls] = co_await beast::async_detect_ssl(stream, buffer, kNoThrow);
    if (detectError) co_return;
    if (isTls) {
      beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
      auto [handshakeError, used] =
          co_await secure.async_handshake(ssl::stream_base::server, buffer.data(), kNoThrow);
      if (handshakeError) co_return;
      buffer.consume(used);
      info.scheme = "https";
      bool unreadBody = false;
      co_await serveHttp(service, secure, buffer, info, unreadBody);
      if (unreadBody) co_await lingeringClose(secure);
      co_return;
    }
    info.scheme = "http";
  } else {
    info.scheme = service->options().publicScheme;
  }
  bool unreadBody = false;
  co_await serveHttp(service, stream, buffer, info, unreadBody);
  if (unreadBody) co_await lingeringClose(stream);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Service> service,
                                 std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<ssl::context> tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
    if (service->stopping() || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      log::Printf("accept: " + ec.message());
      asio::steady_timer pause(service->executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    service->spawn(serveConnection(service, tls, std::move(socket)), "connection");
  }
}

std::shared_ptr<ssl::context> loadTls(const ServerOptions& options) {
  if (!options.tls()) return nullptr;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  context->use_certificate_chain_file(options.tlsCert, ec);
  if (ec) throw std::runtime_error("--tls-cert " + options.tlsCert + ": " + ec.message());
  context->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("--tls-key " + options.tlsKey + ": " + ec.message());
  return context;
}

}  // namespace

struct Server::Impl {
  asio::io_context& ioc;
  std::shared_ptr<Service> service;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<ssl::context> tls;
  tcp::endpoint bound;
};

Server::Server(asio::io_context& ioc, ServerOptions options, std::optional<ApiKeys> apiKeys)
    : impl_(std::make_unique<Impl>(Impl{ioc, nullptr, nullptr, nullptr, {}})) {
  impl_->tls = loadTls(options);

  const std::string where = options.listen.host + ":" + std::to_string(options.listen.port);
  error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(options.listen.host, std::to_string(options.listen.port),
                                    tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) {
    throw std::runtime_error("listen on " + where + ": " + (ec ? ec.message() : "no address"));
  }
  auto acceptor = std::make_shared<tcp::acceptor>(ioc);
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("listen on " + where + ": " + ec.message());
  impl_->bound = acceptor->local_endpoint();
  impl_->acceptor = std::move(acceptor);

  std::string domain =
      options.domain.empty() ? "localhost:" + std::to_string(impl_->bound.port()) : options.domain;
  impl_->service = std::make_shared<Service>(ioc.get_executor(), std::move(options),
                                             std::move(domain), std::move(apiKeys));
}

Server::~Server() = default;

std::string Server::listenAddress() const {
  const auto& address = impl_->bound.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(impl_->bound.port());
}

std::string Server::domain() const { return impl_->service->domain(); }

std::string Server::publicScheme() const { return impl_->service->options().publicScheme; }

void Server::start() {
  impl_->service->spawn(acceptLoop(impl_->service, impl_->acceptor, impl_->tls), "listener");
}

void Server::stop() {
  error_code ignored;
  impl_->acceptor->close(ignored);
  impl_->service->stop();
}

asio::awaitable<void> Server::stopped() { co_await impl_->service->stopped(); }

}  // namespace brivvo::server
