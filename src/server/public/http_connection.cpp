#include "server/public/http_connection.h"

#include <boost/beast/core/string.hpp>

#include "server/cluster/membership.h"
#include "server/link/tunnel_link.h"
#include "server/public/access_check.h"
#include "server/public/cluster_hop.h"
#include "server/public/forward.h"
#include "server/public/service_page.h"
#include "server/public/upgrades.h"
#include "server/rules/limits.h"
#include "util/ascii.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Ends a connection whose last request body was left unread without losing
// the answer just written: closing a socket that holds unread bytes makes the
// kernel send a reset, which can destroy the answer before the client has
// read it. So stop sending, read and drop what still comes for a moment,
// then close.
template <class Stream>
asio::awaitable<void> lingeringClose(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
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

// The public requests of one connection: reads each head, takes its facts,
// hands them to the handler of its route, logs what was answered, and goes
// on or ends as the handler says. Ends when the connection ends or is
// handed to a WebSocket.
template <class Stream>
class HttpConnection {
 public:
  HttpConnection(std::shared_ptr<Service> service, ClusterMembership* cluster, Stream& stream,
                 beast::flat_buffer& buffer, const ConnectionInfo& info)
      : connection_{std::move(service), cluster, stream, buffer, info} {}

  asio::awaitable<void> run() {
    const ServerOptions& options = connection_.options();
    for (;;) {
      RequestHead head;
      head.header_limit(kMaxHeaderBytes);
      // Bodies are limited where they are read (--max-body for forwarded
      // requests), not by the parser's default of 1 MiB at the header.
      head.body_limit(boost::none);
      // The limit covers waiting for the next request of a kept-alive
      // connection as well as the header itself.
      beast::get_lowest_layer(connection_.stream).expires_after(options.headerTimeout);
      auto [readError, headerBytes] =
          co_await http::async_read_header(connection_.stream, connection_.buffer, head, kNoThrow);
      // What the visitor sent past a head refused here is never read, so
      // these answers end the connection lingering too.
      if (readError == http::error::header_limit) {
        co_await writePage(connection_.stream,
                           makePage(431, "431 Request Header Fields Too Large\n"), false, false,
                           options.headerTimeout);
        co_await lingeringClose(connection_.stream);
        co_return;
      }
      if (readError) {
        if (isParseError(readError)) {
          co_await writePage(connection_.stream,
                             makePage(400, "400 Bad Request\n\n" + readError.message() + "\n"),
                             false, false, options.headerTimeout);
          co_await lingeringClose(connection_.stream);
        }
        co_return;
      }
      const PublicRequestFacts request = factsOf(head);
      const Handled handled = co_await handle(request, head);
      if (handled.status != 0) logAccess(request, handled);
      if (handled.bodyUnread) {
        co_await lingeringClose(connection_.stream);
        co_return;
      }
      if (!handled.again) co_return;
    }
  }

 private:
  PublicRequestFacts factsOf(const RequestHead& head) const {
    const auto& request = head.get();
    PublicRequestFacts facts;
    facts.started = Clock::now();
    facts.method = std::string(request.method_string());
    facts.target = std::string(request.target());
    facts.host = std::string(request[http::field::host]);
    facts.headOnly = request.method() == http::verb::head;
    facts.http11 = request.version() >= 11;
    facts.hasBody = head.chunked() || head.content_length().value_or(0) > 0;
    facts.expectsContinue =
        beast::iequals(request[http::field::expect], "100-continue") && facts.http11;
    facts.keepAlive = request.keep_alive() && !connection_.service->draining();
    facts.framingUnsupported =
        request.count(http::field::transfer_encoding) > 0 && !onlyChunked(request);
    facts.route = classifyRequest(request, connection_.service->domain());
    return facts;
  }

  asio::awaitable<Handled> handle(const PublicRequestFacts& request, RequestHead& head) {
    if (request.framingUnsupported) {
      Handled refused = co_await connection_.page(
          request, makePage(400, "400 Bad Request\n\nUnsupported Transfer-Encoding.\n"), {},
          /*keepAlive=*/false);
      // A body whose framing is not known is never read, whatever the
      // parser made of its length.
      refused.bodyUnread = true;
      co_return refused;
    }
    const Route& route = request.route;
    if (connection_.info.redirectToHttps && route.httpsOnly) {
      HeaderLines location(1, {"Location", "https://" + request.host + request.target});
      co_return co_await connection_.page(
          request, makePage(308, "308 Permanent Redirect\n\nThis service is served over https.\n"),
          std::move(location));
    }
    switch (route.kind) {
      case RouteKind::tooManyHeaderLines:
        co_return co_await connection_.page(
            request, makePage(431, "431 Request Header Fields Too Large\n"), {}, false);
      case RouteKind::targetNotAPath:
        co_return co_await connection_.page(
            request, makePage(400, "400 Bad Request\n\nThe request target must be a path.\n"), {},
            false);
      case RouteKind::noHost:
        co_return co_await connection_.page(
            request, makePage(400, "400 Bad Request\n\nThe request names no Host.\n"), {}, false);
      case RouteKind::linkUpgrade:
        co_await takeOverAsLink(connection_, head);
        co_return Handled{};
      case RouteKind::linkEndpoint: {
        HeaderLines upgradeHint(1, {"Upgrade", "websocket"});
        co_return co_await connection_.page(
            request,
            makePage(426,
                     "426 Upgrade Required\n\nThis is the endpoint of tunnel links; brivvo "
                     "tunnel connects here with a WebSocket.\n"),
            std::move(upgradeHint));
      }
      case RouteKind::page:
        co_return co_await servicePage(connection_, request, head, hop_);
      case RouteKind::unknownHost:
        co_return co_await connection_.page(request, unknownHostPage(request.host));
      case RouteKind::tunnelLoop:
      case RouteKind::tunnelWebSocket:
      case RouteKind::tunnelHttp:
        break;
    }
    std::shared_ptr<TunnelLink> link = connection_.service->linkFor(route.tunnelName);
    if (!link && connection_.cluster && !connection_.info.forwarded) {
      auto carried = co_await hop_.carry(connection_, request, head, route.tunnelName, false);
      if (carried.kind == ClusterHop<Stream>::Result::Kind::handled) co_return carried.handled;
      link = connection_.service->linkFor(route.tunnelName);
    }
    if (!link) {
      co_return co_await connection_.page(
          request, noSuchTunnelPage(route.tunnelName, connection_.service->domain()));
    }
    co_return co_await toTunnel(request, head, std::move(link));
  }

  // A request for a tunnel whose link is here.
  asio::awaitable<Handled> toTunnel(const PublicRequestFacts& request, RequestHead& head,
                                    std::shared_ptr<TunnelLink> link) {
    if (link->registration().access) {
      const AccessVerdict verdict =
          judgeAccess(*link->registration().access, connection_.info.peerAddress, head.get(),
                      connection_.service->guesses());
      if (verdict != AccessVerdict::pass) {
        co_return co_await accessRefused(connection_, request, verdict, link->name());
      }
    }
    Handled handled;
    switch (request.route.kind) {
      case RouteKind::tunnelLoop:
        handled = co_await connection_.page(
            request, makePage(508,
                              "508 Loop Detected\n\nThis request came back in through one of "
                              "this service's own tunnels; forwarding it again would loop. Point "
                              "the tunnel at the local server, not at the tunnel service.\n"));
        break;
      case RouteKind::tunnelWebSocket:
        handled = co_await openPublicWebSocket(connection_, request, head, link);
        break;
      default:
        handled = co_await forwardRequest(connection_, request, head, link);
        break;
    }
    handled.tunnel = link->name();
    co_return handled;
  }

  void logAccess(const PublicRequestFacts& request, const Handled& handled) {
    AccessRecord record;
    record.tunnel = handled.tunnel;
    record.method = request.method;
    record.target = request.target;
    record.status = handled.status;
    record.bytes = handled.bytes;
    record.visitor = connection_.info.peerAddress;
    record.duration =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - request.started);
    connection_.service->accessLog(record);
  }

  VisitorConnection<Stream> connection_;
  ClusterHop<Stream> hop_;
};

}  // namespace

bool onlyChunked(const http::request<http::empty_body>& request) {
  if (request.count(http::field::transfer_encoding) != 1) return false;
  return beast::iequals(trimBlanks(request[http::field::transfer_encoding]), "chunked");
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <class Stream>
asio::awaitable<void> serveHttp(std::shared_ptr<Service> service, ClusterMembership* cluster,
                                Stream& stream, beast::flat_buffer& buffer,
                                const ConnectionInfo& info) {
  HttpConnection<Stream> connection(std::move(service), cluster, stream, buffer, info);
  co_await connection.run();
}

template asio::awaitable<void> serveHttp(std::shared_ptr<Service>, ClusterMembership*, PlainStream&,
                                         beast::flat_buffer&, const ConnectionInfo&);
template asio::awaitable<void> serveHttp(std::shared_ptr<Service>, ClusterMembership*, TlsStream&,
                                         beast::flat_buffer&, const ConnectionInfo&);

}  // namespace brivvo::server
