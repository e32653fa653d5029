#pragma once
// One accepted public connection as its HTTP/1.1 requests see it: who is on
// the other end, the stream and its read buffer, what one request's head
// says once read, what a handler did with it, and the service's own short
// answers. Shared by the connection's loop and its handlers (forwarding,
// pages, upgrades, the cluster hop). Runs on the service's thread.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/public/responses.h"
#include "server/registry/service.h"
#include "server/rules/options.h"
#include "server/rules/routes.h"

namespace brivvo::server {

class ClusterMembership;

// The two kinds of public connection.
using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A request's head, as read.
using RequestHead = boost::beast::http::request_parser<boost::beast::http::empty_body>;

struct ConnectionInfo {
  std::string peerAddress;
  std::string scheme;  // as the public client sees it
  // Plain HTTP on a TLS listener: requests for tunnels and pages are sent
  // to https instead of being answered in the clear.
  bool redirectToHttps = false;
  // The connection's place in the count per address, given back when the
  // last holder lets go: a link or WebSocket taken over keeps it.
  std::shared_ptr<void> counted;
  // Handed over by another node of the cluster: served here, never sent on.
  bool forwarded = false;
};

// One public request as the connection serves it: what its head says and
// where it goes, taken once when the head has been read. Handlers read it
// and never change it; what they did comes back as a Handled.
struct PublicRequestFacts {
  std::chrono::steady_clock::time_point started;
  std::string method;
  std::string target;
  std::string host;
  bool headOnly = false;
  bool hasBody = false;
  bool http11 = true;  // the visitor speaks HTTP/1.1 (so it reads chunks)
  // The visitor waits for "100 Continue" before it sends its body.
  bool expectsContinue = false;
  // The visitor asked to keep the connection, and the service is not
  // draining.
  bool keepAlive = false;
  // Only a body framed as plain chunked (or by its length) can be read
  // safely; anything else named in Transfer-Encoding would leave its bytes
  // to be read as the next request.
  bool framingUnsupported = false;
  Route route;
};

// What a handler did with one request, and so what the connection does
// next.
struct Handled {
  int status = 0;            // answered with; 0: nothing to log (handed over, or gone)
  std::uint64_t bytes = 0;   // body bytes the visitor got
  bool again = false;        // the connection may serve another request
  bool bodyUnread = false;   // the body was left unread: the connection ends lingering
  std::string tunnel = "-";  // for the access log
};

// The room a connection's read buffer takes while a request's body comes
// in: a buffer left small by the head would bring a body in a few hundred
// bytes at a time, a system call each.
inline constexpr std::size_t kBodyReadBytes = 64 * 1024;

template <class Stream>
struct VisitorConnection {
  std::shared_ptr<Service> service;
  ClusterMembership* cluster;  // none outside a cluster
  Stream& stream;
  boost::beast::flat_buffer& buffer;
  const ConnectionInfo& info;

  const ServerOptions& options() const { return service->options(); }

  // Answers a request without reading its body; a body left unread ends the
  // connection, as its bytes would be taken for the next request.
  boost::asio::awaitable<Handled> page(const PublicRequestFacts& request, const Page& answer,
                                       HeaderLines extra = {}, bool keepAlive = true) {
    const bool keep = keepAlive && request.keepAlive && !request.hasBody;
    const bool written = co_await writePage(stream, answer, keep, request.headOnly,
                                            options().requestTimeout, std::move(extra));
    Handled handled;
    handled.status = answer.status;
    handled.bytes = request.headOnly ? 0 : answer.body.size();
    handled.again = written && keep;
    handled.bodyUnread = request.hasBody;
    co_return handled;
  }

  // The service holds too much already: try again shortly. The lines are
  // built outside the co_await expression (GCC 12 miscompiles braced
  // aggregates holding string literals there).
  boost::asio::awaitable<Handled> busy(const PublicRequestFacts& request,
                                       std::string_view retryAfter = "1") {
    HeaderLines retry(1, {"Retry-After", std::string(retryAfter)});
    co_return co_await page(
        request,
        makePage(503,
                 "503 Service Unavailable\n\nThe tunnel service is busy; try again shortly.\n"),
        std::move(retry), false);
  }

  // Part of the body is still on its way; the connection cannot be reused.
  boost::asio::awaitable<Handled> tooLarge(const PublicRequestFacts& request) {
    co_await writePage(stream, makePage(413, "413 Content Too Large\n"), false, request.headOnly,
                       options().requestTimeout);
    Handled handled;
    handled.status = 413;
    handled.bodyUnread = true;
    co_return handled;
  }

  // The visitor may send the body it holds back.
  boost::asio::awaitable<bool> writeContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::beast::get_lowest_layer(stream).expires_after(options().requestTimeout);
    auto [ec, n] = co_await boost::asio::async_write(
        stream, boost::asio::buffer(kContinue), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }
};

// Transfer-Encoding: exactly one coding, "chunked" (any case, blanks around).
bool onlyChunked(const boost::beast::http::request<boost::beast::http::empty_body>& request);
// A failed read of a message that is the visitor's fault (not a lost
// connection).
bool isParseError(const boost::system::error_code& ec);

}  // namespace brivvo::server
