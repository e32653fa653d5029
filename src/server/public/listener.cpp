#include "server/public/listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <stdexcept>

#include "net/accept_loop.h"
#include "net/listen.h"
#include "server/cluster/membership.h"
#include "server/cluster/node_link.h"
#include "server/link/public_streams.h"
#include "server/public/http_connection.h"
#include "server/registry/service.h"
#include "util/host_port.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serveConnection(std::shared_ptr<Service> service, ClusterMembership* cluster,
                                      std::shared_ptr<ssl::context> tls, tcp::socket socket) {
  error_code ec;
  ConnectionInfo info;
  auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  info.peerAddress = remote.address().to_string();
  // One address holds at most so many connections: past it, new ones are
  // closed at once, so one visitor cannot take every descriptor.
  if (!service->connectionOpened(info.peerAddress)) co_return;
  info.counted = std::shared_ptr<void>(nullptr, [service, address = info.peerAddress](void*) {
    service->connectionClosed(address);
  });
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
      co_await serveHttp(service, cluster, secure, buffer, info);
      co_return;
    }
    info.scheme = "http";
    info.redirectToHttps = !service->options().plainHttp;
  } else {
    info.scheme = service->options().publicScheme;
  }
  co_await serveHttp(service, cluster, stream, buffer, info);
}

asio::awaitable<void> serveNodeConnection(std::shared_ptr<Service> service,
                                          ClusterMembership& cluster, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  std::optional<NodeGreeting> greeting = co_await readGreeting(stream, cluster.secret());
  if (!greeting) co_return;
  if (auto port = tcpPortOf(greeting->tunnel)) {
    // A public TCP connection another node accepted on this tunnel's port.
    std::shared_ptr<TunnelLink> link = service->findTunnelOnPort(*port);
    const bool here = link && link->roomForStream();
    const bool answered =
        co_await answerGreeting(stream, here ? NodeAnswer::live : NodeAnswer::notHere);
    if (answered && here) {
      service->spawn(relayTcp(link, stream.release_socket(), greeting->visitor), "tcp stream");
    }
    co_return;
  }
  NodeAnswer answer = NodeAnswer::notHere;
  if (service->findTunnel(greeting->tunnel)) {
    answer = NodeAnswer::live;
  } else if (service->holdsOffline(greeting->tunnel)) {
    answer = NodeAnswer::held;
  }
  const bool answered = co_await answerGreeting(stream, answer);
  if (!answered || answer == NodeAnswer::notHere) co_return;
  ConnectionInfo info;
  info.peerAddress = greeting->visitor;
  info.scheme = greeting->scheme;
  info.forwarded = true;
  beast::flat_buffer buffer;
  co_await serveHttp(service, &cluster, stream, buffer, info);
}

}  // namespace

std::shared_ptr<tcp::acceptor> listenOn(asio::io_context& ioc, const HostPort& where,
                                        const char* what) {
  const std::string text = joinHostPort(where.host, where.port);
  error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints =
      resolver.resolve(where.host, std::to_string(where.port), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) {
    throw std::runtime_error(std::string(what) + " on " + text + ": " +
                             (ec ? ec.message() : "no address"));
  }
  auto listening = net::listen(ioc.get_executor(), endpoints.begin()->endpoint());
  if (!listening) {
    throw std::runtime_error(std::string(what) + " on " + text + ": " + listening.error().message);
  }
  return std::move(*listening);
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

asio::awaitable<void> acceptPublic(std::shared_ptr<Service> service, ClusterMembership* cluster,
                                   std::shared_ptr<tcp::acceptor> acceptor,
                                   std::shared_ptr<ssl::context> tls) {
  auto accepted = [service, cluster, tls](tcp::socket socket) {
    if (service->stopping()) return false;
    service->spawn(serveConnection(service, cluster, tls, std::move(socket)), "connection");
    return true;
  };
  const std::string what = "listener";
  co_await net::acceptConnections(acceptor, what, accepted);
}

asio::awaitable<void> acceptNodes(std::shared_ptr<Service> service, ClusterMembership& cluster,
                                  std::shared_ptr<tcp::acceptor> acceptor) {
  ClusterMembership* membership = &cluster;
  auto accepted = [service, membership](tcp::socket socket) {
    if (service->stopping()) return false;
    service->spawn(serveNodeConnection(service, *membership, std::move(socket)), "node connection");
    return true;
  };
  const std::string what = "node listener";
  co_await net::acceptConnections(acceptor, what, accepted);
}

}  // namespace brivvo::server
