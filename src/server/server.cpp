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
#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>

#include "net/http_rules.h"
#include "net/send_now.h"
#include "net/websocket.h"
#include "protocol/payloads.h"
#include "server/accept_failures.h"
#include "server/event_stream.h"
#include "server/forward_rules.h"
#include "server/node_link.h"
#include "server/node_relay.h"
#include "server/pages.h"
#include "server/routes.h"
#include "server/routing.h"
#include "server/service.h"
#include "server/service_pages.h"
#include "util/ascii.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/memory.h"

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
// A tunnel link is checked as often as its client checks it: pinged after
// 20 s of silence, given up after 40 s.
constexpr auto kLinkIdle = std::chrono::seconds(20);

// What every accepted WebSocket shares: its time limits and the service's
// name in the 101.
net::AcceptOptions acceptOptions(std::uint64_t readLimit,
                                 std::chrono::seconds idle = kWebSocketIdle) {
  net::AcceptOptions options;
  options.handshakeTimeout = std::chrono::seconds(30);
  options.idleTimeout = idle * 2;
  options.readLimit = readLimit;
  options.decorate = [](websocket::response_type& response) {
    response.set(http::field::server, "brivvo-server");
  };
  return options;
}

// Bytes of a streamed answer's pieces written to the visitor in one go.
constexpr std::size_t kVisitorWriteBytes = 256 * 1024;
// The room a connection's read buffer takes while a request's body comes
// in: a buffer left small by the head would bring a body in a few hundred
// bytes at a time, a system call each.
constexpr std::size_t kBodyReadBytes = 64 * 1024;

// ---- Responses ----

// A status the HTTP tables do not name gets the name of its class: the
// client passes on only the local server's status, never its reason phrase.
std::string reasonPhrase(int status) {
  if (status == 508) return "Loop Detected";
  auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known != http::status::unknown) return std::string(http::obsolete_reason(known));
  switch (status / 100) {
    case 1:
      return "Informational";
    case 2:
      return "Success";
    case 3:
      return "Redirection";
    case 4:
      return "Client Error";
    case 5:
      return "Server Error";
    default:
      return "Unknown";
  }
}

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

// In a cluster: how long a request for a tunnel between links (its node
// gone, its client on the way back) waits for it, how often it looks, and
// how many requests of the node may wait at once.
constexpr std::chrono::milliseconds kBetweenLinksWait{5000};
constexpr std::chrono::milliseconds kBetweenLinksLook{200};
constexpr std::size_t kMaxWaitingForTunnels = 1024;

bool isDashboardPage(PageKind page) {
  return page == PageKind::dashboard || page == PageKind::dashboardEvents ||
         page == PageKind::dashboardExchange || page == PageKind::dashboardReplay;
}

// Runs a connection's task while holding its place in the count.
asio::awaitable<void> whileCounted([[maybe_unused]] std::shared_ptr<void> counted,
                                   asio::awaitable<void> task) {
  co_await std::move(task);
}

// Writes a whole response; the head's fields are given in order,
// Content-Length among them when the response has one.
template <class Stream>
asio::awaitable<bool> writeResponse(Stream& stream, int status, const HeaderLines& lines,
                                    protocol::ByteView body, bool keepAlive,
                                    std::chrono::milliseconds limit,
                                    std::uint64_t* bodyWritten = nullptr) {
  const std::string reason = reasonPhrase(status);
  std::optional<std::string> plainHead = plainResponseHead(status, reason, lines, keepAlive);
  if (!plainHead) {
    http::response<http::span_body<const std::uint8_t>> response;
    response.result(static_cast<unsigned>(status));
    response.reason(reason);
    for (const auto& [name, value] : lines) response.insert(name, value);
    if (!keepAlive) response.set(http::field::connection, "close");
    response.body() = {body.data(), body.size()};
    beast::get_lowest_layer(stream).expires_after(limit);
    auto [ec, n] = co_await http::async_write(stream, response, kNoThrow);
    if (bodyWritten != nullptr && !ec) *bodyWritten = body.size();
    co_return !ec;
  }
  // The head and the body leave in one write of two buffers, mostly taken
  // whole at once without waiting.
  const std::string& head = *plainHead;
  const std::array parts{asio::buffer(head), asio::const_buffer(body.data(), body.size())};
  const std::size_t total = head.size() + body.size();
  std::size_t done = 0;
  if constexpr (requires { net::plainDescriptor(stream); }) {
    done = net::sendWithoutWaiting(net::plainDescriptor(stream), parts);
  }
  // The limit is on progress, not on the whole: a visitor on a slow line
  // gets a large body as long as it keeps taking bytes.
  error_code ec;
  while (done < total && !ec) {
    beast::get_lowest_layer(stream).expires_after(limit);
    const std::array rest = net::unsentOf(parts, done);
    auto [writeError, n] = co_await stream.async_write_some(rest, kNoThrow);
    ec = writeError;
    done += n;
  }
  if (bodyWritten != nullptr) *bodyWritten = done > head.size() ? done - head.size() : 0;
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
      // The client's words name the local server's address and port: they
      // go to the tunnel's dashboard, not to every visitor.
      return makePage(502,
                      "502 Bad Gateway\n\nThe tunnel's client could not get an answer from its "
                      "local server.\n");
    case ForwardAnswer::Kind::linkEnded:
      return makePage(502, "502 Bad Gateway\n\nThe tunnel ended before the request was answered (" +
                               answer.text + ").\n");
    case ForwardAnswer::Kind::timedOut:
      return makePage(504, "504 Gateway Timeout\n\nThe tunnel gave no answer within " +
                               std::to_string(options.requestTimeout.count()) + " ms.\n");
    case ForwardAnswer::Kind::refused:
      return makePage(400, "400 Bad Request\n\nThe request cannot be carried through the tunnel: " +
                               answer.text + ".\n");
    case ForwardAnswer::Kind::busy:
      return makePage(503, "503 Service Unavailable\n\nThe tunnel is busy (" + answer.text +
                               "); try again shortly.\n");
    case ForwardAnswer::Kind::response:
      break;
  }
  return makePage(502, "502 Bad Gateway\n\nThe tunnel's client answered with the status " +
                           std::to_string(answer.status) + ", which is not a final HTTP status.\n");
}

// Transfer-Encoding: exactly one coding, "chunked" (any case, blanks around).
bool onlyChunked(const http::request<http::empty_body>& request) {
  if (request.count(http::field::transfer_encoding) != 1) return false;
  return beast::iequals(trimBlanks(request[http::field::transfer_encoding]), "chunked");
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

// One public request as the connection serves it: what its head says and
// where it goes, taken once when the head has been read. Handlers read it and
// never change it; what they did comes back as a Handled.
struct PublicRequestFacts {
  Clock::time_point started;
  std::string method;
  std::string target;
  std::string host;
  bool headOnly = false;
  bool hasBody = false;
  bool http11 = true;  // the visitor speaks HTTP/1.1 (so it reads chunks)
  // The visitor asked to keep the connection, and the service is not
  // draining.
  bool keepAlive = false;
  // Only a body framed as plain chunked (or by its length) can be read
  // safely; anything else named in Transfer-Encoding would leave its bytes
  // to be read as the next request.
  bool framingUnsupported = false;
  Route route;
};

// What a handler did with one request, and so what the connection does next.
struct Handled {
  int status = 0;            // answered with; 0: nothing to log (handed over, or gone)
  std::uint64_t bytes = 0;   // body bytes the visitor got
  bool again = false;        // the connection may serve another request
  bool bodyUnread = false;   // the body was left unread: the connection ends lingering
  std::string tunnel = "-";  // for the access log
};

// The public requests of one connection: reads each head, takes its facts,
// hands them to the handler of its route, logs what was answered, and goes
// on or ends as the handler says. Ends when the connection ends or is
// handed to a WebSocket.
template <class Stream>
class HttpConnection {
 public:
  HttpConnection(std::shared_ptr<Service> service, Stream& stream, beast::flat_buffer& buffer,
                 const ConnectionInfo& info)
      : service_(std::move(service)),
        options_(service_->options()),
        stream_(stream),
        buffer_(buffer),
        info_(info) {}

  asio::awaitable<void> run() {
    for (;;) {
      Head head;
      head.header_limit(kMaxHeaderBytes);
      // Bodies are limited where they are read (--max-body for forwarded
      // requests), not by the parser's default of 1 MiB at the header.
      head.body_limit(boost::none);
      // The limit covers waiting for the next request of a kept-alive
      // connection as well as the header itself.
      beast::get_lowest_layer(stream_).expires_after(options_.headerTimeout);
      auto [readError, headerBytes] =
          co_await http::async_read_header(stream_, buffer_, head, kNoThrow);
      if (readError == http::error::header_limit) {
        co_await writePage(stream_, makePage(431, "431 Request Header Fields Too Large\n"), false,
                           false, options_.headerTimeout);
        co_return;
      }
      if (readError) {
        if (isParseError(readError)) {
          co_await writePage(stream_,
                             makePage(400, "400 Bad Request\n\n" + readError.message() + "\n"),
                             false, false, options_.headerTimeout);
        }
        co_return;
      }
      const PublicRequestFacts request = factsOf(head);
      const Handled handled = co_await handle(request, head);
      if (handled.status != 0) logAccess(request, handled);
      if (handled.bodyUnread) {
        co_await lingeringClose(stream_);
        co_return;
      }
      if (!handled.again) co_return;
    }
  }

 private:
  using Head = http::request_parser<http::empty_body>;

  PublicRequestFacts factsOf(const Head& head) const {
    const auto& request = head.get();
    PublicRequestFacts facts;
    facts.started = Clock::now();
    facts.method = std::string(request.method_string());
    facts.target = std::string(request.target());
    facts.host = std::string(request[http::field::host]);
    facts.headOnly = request.method() == http::verb::head;
    facts.http11 = request.version() >= 11;
    facts.hasBody = head.chunked() || head.content_length().value_or(0) > 0;
    facts.keepAlive = request.keep_alive() && !service_->draining();
    facts.framingUnsupported =
        request.count(http::field::transfer_encoding) > 0 && !onlyChunked(request);
    facts.route = classifyRequest(request, service_->domain());
    return facts;
  }

  asio::awaitable<Handled> handle(const PublicRequestFacts& request, Head& head) {
    if (request.framingUnsupported) {
      co_return co_await page(request,
                              makePage(400, "400 Bad Request\n\nUnsupported Transfer-Encoding.\n"),
                              {}, /*keepAlive=*/false);
    }
    const Route& route = request.route;
    if (info_.redirectToHttps && route.httpsOnly) {
      HeaderLines location(1, {"Location", "https://" + request.host + request.target});
      co_return co_await page(
          request, makePage(308, "308 Permanent Redirect\n\nThis service is served over https.\n"),
          std::move(location));
    }
    switch (route.kind) {
      case RouteKind::tooManyHeaderLines:
        co_return co_await page(request, makePage(431, "431 Request Header Fields Too Large\n"), {},
                                false);
      case RouteKind::targetNotAPath:
        co_return co_await page(
            request, makePage(400, "400 Bad Request\n\nThe request target must be a path.\n"), {},
            false);
      case RouteKind::noHost:
        co_return co_await page(
            request, makePage(400, "400 Bad Request\n\nThe request names no Host.\n"), {}, false);
      case RouteKind::linkUpgrade:
        co_await takeOverAsLink(head.get());
        co_return Handled{};
      case RouteKind::linkEndpoint:
        co_return co_await linkEndpointPage(request);
      case RouteKind::page:
        co_return co_await servicePage(request, head);
      case RouteKind::unknownHost:
        co_return co_await page(request, unknownHostPage(request.host));
      case RouteKind::tunnelLoop:
      case RouteKind::tunnelWebSocket:
      case RouteKind::tunnelHttp:
        break;
    }
    std::shared_ptr<TunnelLink> link = service_->findTunnel(route.tunnelName);
    if (!link && service_->cluster() && !info_.forwarded) {
      co_return co_await throughCluster(request, head, route.tunnelName, false);
    }
    if (!link)
      co_return co_await page(request, noSuchTunnelPage(route.tunnelName, service_->domain()));
    if (link->registration().access) {
      const AccessVerdict verdict = judgeAccess(*link->registration().access, head.get());
      if (verdict != AccessVerdict::pass) {
        co_return co_await accessRefused(request, verdict, link->name());
      }
    }
    Handled handled;
    if (route.kind == RouteKind::tunnelLoop) {
      handled = co_await page(
          request, makePage(508,
                            "508 Loop Detected\n\nThis request came back in through one of "
                            "this service's own tunnels; forwarding it again would loop. Point "
                            "the tunnel at the local server, not at the tunnel service.\n"));
    } else if (route.kind == RouteKind::tunnelWebSocket) {
      if (!link->roomForStream()) {
        handled = co_await busyPage(request);
      } else if (link->wsHandshake()) {
        handled = co_await openThroughClient(request, head.get(), link);
      } else {
        co_await takeOverAsPublicWebSocket(request, head.get(), link);
      }
    } else {
      handled = co_await forward(request, head, link);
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
    record.visitor = info_.peerAddress;
    record.duration =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - request.started);
    service_->accessLog(record);
  }

  // Answers a request without reading its body; a body left unread ends the
  // connection, as its bytes would be taken for the next request.
  asio::awaitable<Handled> page(const PublicRequestFacts& request, const Page& answer,
                                HeaderLines extra = {}, bool keepAlive = true) {
    const bool keep = keepAlive && request.keepAlive && !request.hasBody;
    const bool written = co_await writePage(stream_, answer, keep, request.headOnly,
                                            options_.requestTimeout, std::move(extra));
    Handled handled;
    handled.status = answer.status;
    handled.bytes = request.headOnly ? 0 : answer.body.size();
    handled.again = written && keep;
    handled.bodyUnread = request.hasBody;
    co_return handled;
  }

  enum class AccessVerdict { pass, addressRefused, needsPassword, throttled };

  // A tunnel's access rules against one request. The Authorization header
  // that matched is taken out: neither the client nor its dashboard ever
  // sees the password.
  AccessVerdict judgeAccess(const AccessRules& rules, http::request<http::empty_body>& head) {
    if (!addressAllowed(rules, info_.peerAddress)) return AccessVerdict::addressRefused;
    const Credentials given = checkCredentials(rules, head[http::field::authorization]);
    if (given == Credentials::notNeeded) return AccessVerdict::pass;
    if (given == Credentials::missing) return AccessVerdict::needsPassword;
    const auto now = GuessLimiter::Clock::now();
    if (service_->guesses().blocked(info_.peerAddress, now)) return AccessVerdict::throttled;
    if (given == Credentials::wrong) {
      service_->guesses().failed(info_.peerAddress, now);
      return AccessVerdict::needsPassword;
    }
    head.erase(http::field::authorization);
    return AccessVerdict::pass;
  }

  asio::awaitable<Handled> accessRefused(const PublicRequestFacts& request, AccessVerdict verdict,
                                         std::string tunnel) {
    Handled handled;
    if (verdict == AccessVerdict::addressRefused) {
      handled = co_await page(
          request, makePage(403, "403 Forbidden\n\nThis tunnel does not admit your address.\n"));
    } else if (verdict == AccessVerdict::throttled) {
      const auto wait = service_->guesses().blocked(info_.peerAddress, GuessLimiter::Clock::now());
      HeaderLines retry(1, {"Retry-After", std::to_string(wait ? wait->count() : 1)});
      handled = co_await page(
          request,
          makePage(429, "429 Too Many Requests\n\nToo many wrong passwords; try again later.\n"),
          std::move(retry));
    } else {
      HeaderLines challenge(1, {"WWW-Authenticate", "Basic realm=\"" + tunnel + "\", charset=\"UTF-8\""});
      handled = co_await page(
          request, makePage(401, "401 Unauthorized\n\nThis tunnel is protected by a password.\n"),
          std::move(challenge));
    }
    handled.tunnel = std::move(tunnel);
    co_return handled;
  }

  // Pages with a header of their own: the lines are built outside the
  // co_await expression (GCC 12 miscompiles braced aggregates holding string
  // literals there).
  asio::awaitable<Handled> busyPage(const PublicRequestFacts& request) {
    HeaderLines retry(1, {"Retry-After", "1"});
    co_return co_await page(
        request,
        makePage(503,
                 "503 Service Unavailable\n\nThe tunnel service is busy; try again shortly.\n"),
        std::move(retry), false);
  }

  asio::awaitable<Handled> linkEndpointPage(const PublicRequestFacts& request) {
    HeaderLines upgradeHint(1, {"Upgrade", "websocket"});
    co_return co_await page(
        request,
        makePage(426,
                 "426 Upgrade Required\n\nThis is the endpoint of tunnel links; "
                 "brivvo tunnel connects here with a WebSocket.\n"),
        std::move(upgradeHint));
  }

  // Part of the body is still on its way; the connection cannot be reused.
  asio::awaitable<Handled> tooLarge(const PublicRequestFacts& request, std::string text) {
    co_await writePage(stream_, makePage(413, std::move(text)), false, request.headOnly,
                       options_.requestTimeout);
    Handled handled;
    handled.status = 413;
    handled.bodyUnread = true;
    co_return handled;
  }

  asio::awaitable<void> takeOverAsLink(const http::request<http::empty_body>& request) {
    // A link's messages are link frames, read by the endpoint's own reader
    // straight into the buffers their bodies are handed on in.
    net::AcceptOptions options = acceptOptions(kMaxRegistrationMessage, kLinkIdle);
    options.ownReader = net::AcceptOptions::OwnReader{protocol::kFrameHeaderSize, protocol::frameSize};
    auto accepted = co_await net::accept(std::move(stream_), buffer_, request, std::move(options));
    if (!accepted) co_return;
    // A link ends with a closing handshake of its own, so stopping the
    // service lets it finish rather than cutting it.
    std::shared_ptr<net::WebSocketEndpoint> peer = std::move(*accepted);
    service_->spawnCloser(whileCounted(info_.counted, serveLink(service_, peer, info_.peerAddress)),
                          "link");
  }

  asio::awaitable<Handled> servicePage(const PublicRequestFacts& request, Head& head) {
    // A dashboard whose tunnel another node of the cluster holds is served
    // by that node.
    if (service_->cluster() && !info_.forwarded && isDashboardPage(request.route.page)) {
      std::optional<std::string> token = queryValue(request.target, "token");
      // Redis is asked only on behalf of a visitor the guess limiter lets
      // try, and only for a request whose token the page checks (what it
      // answers 405 at once is not looked up): a token Redis does not know
      // either is then a wrong guess of the page's, and a blocked visitor
      // gets the page's own answer to a blocked guesser.
      const bool checked = request.route.page == PageKind::dashboardReplay ||
                           request.method == "GET" || request.method == "HEAD";
      if (token && !token->empty() && checked &&
          !service_->guesses().blocked(info_.peerAddress, GuessLimiter::Clock::now()) &&
          !service_->records().findByProjectId(*token, WallClock::now())) {
        const std::string digest = hexOf(sha256(*token));
        std::optional<std::string> name = co_await service_->cluster()->findProject(digest);
        if (name) co_return co_await throughCluster(request, head, *name, true);
      }
    }
    co_return co_await servicePageHere(request, head);
  }

  asio::awaitable<Handled> servicePageHere(const PublicRequestFacts& request, Head& head) {
    PageRequest pageRequest;
    pageRequest.method = request.method;
    pageRequest.target = request.target;
    pageRequest.host = request.host;
    pageRequest.origin = std::string(head.get()[http::field::origin]);
    pageRequest.scheme = info_.scheme;
    pageRequest.peerAddress = info_.peerAddress;
    if (request.hasBody) {
      http::request_parser<http::string_body> withBody(std::move(head));
      withBody.body_limit(kMaxPageBody);
      beast::get_lowest_layer(stream_).expires_after(options_.headerTimeout);
      auto [bodyError, bodyBytes] = co_await http::async_read(stream_, buffer_, withBody, kNoThrow);
      if (bodyError == http::error::body_limit) {
        co_return co_await tooLarge(request, "413 Content Too Large\n");
      }
      if (bodyError) co_return Handled{};
      pageRequest.body = std::move(withBody.get().body());
    }
    PageConnectionOn<Stream> connection(stream_, request.keepAlive, request.headOnly,
                                        options_.requestTimeout);
    PageOutcome outcome =
        co_await servePage(service_, std::move(pageRequest), request.route.page, connection);
    Handled handled;
    handled.status = outcome.status;
    handled.bytes = outcome.bytes;
    handled.again = outcome.reusable && request.keepAlive;
    co_return handled;
  }

  asio::awaitable<void> takeOverAsPublicWebSocket(const PublicRequestFacts& request,
                                                  const http::request<http::empty_body>& upgrade,
                                                  std::shared_ptr<TunnelLink> link) {
    auto accepted = co_await net::accept(std::move(stream_), buffer_, upgrade,
                                         acceptOptions(options_.maxWsMessage));
    if (!accepted) co_return;
    // Closed with a handshake when the tunnel ends, like a link.
    std::shared_ptr<net::WebSocketEndpoint> peer = std::move(*accepted);
    service_->spawnCloser(
        whileCounted(info_.counted, relayWebSocket(link, peer, request.target, info_.peerAddress)),
        "websocket stream");
  }

  // With the handshake extension: the local server answers the upgrade
  // first, and the public side gets its 101 (with the subprotocol the local
  // server chose), the local server's refusal, or 502.
  asio::awaitable<Handled> openThroughClient(const PublicRequestFacts& request,
                                             const http::request<http::empty_body>& upgrade,
                                             std::shared_ptr<TunnelLink> link) {
    protocol::HeaderMap handshake;
    for (const auto field : {http::field::host, http::field::sec_websocket_protocol,
                             http::field::origin, http::field::cookie}) {
      for (auto it = upgrade.find(field); it != upgrade.end() && it->name() == field; ++it) {
        handshake[std::string(it->name_string())].emplace_back(it->value());
      }
    }
    std::shared_ptr<WebSocketOpening> opening =
        beginWebSocket(link, request.target, info_.peerAddress);
    if (!opening) {
      co_return co_await page(
          request,
          makePage(502, "502 Bad Gateway\n\nThe tunnel ended before the WebSocket was opened.\n"),
          {}, false);
    }
    auto open = protocol::encodeWSConnectFrame(opening->streamId(), request.target, handshake);
    if (!open) {
      opening->refused(400, "not opened: " + open.error().message);
      opening->abandon();
      co_return co_await page(
          request, makePage(400, "400 Bad Request\n\n" + open.error().message + "\n"), {}, false);
    }
    link->postFrame(net::inFlow(std::move(*open), net::streamFlow(opening->streamId())));
    const TunnelLink::WSOpened opened =
        co_await link->awaitOpened(opening->streamId(), kWebSocketOpenLimit);
    if (opened.status != 101) {
      const int status = opened.publicStatus();
      opening->refused(status, opened.refusal());
      opening->abandon();
      co_return co_await page(
          request,
          makePage(status, std::to_string(status) + " " + reasonPhrase(status) +
                               "\n\nThe tunnel's local server did not open the WebSocket.\n"),
          {}, false);
    }
    net::AcceptOptions accepting = acceptOptions(options_.maxWsMessage);
    accepting.decorate = [chosen = opened.text](websocket::response_type& response) {
      response.set(http::field::server, "brivvo-server");
      if (!chosen.empty()) response.set(http::field::sec_websocket_protocol, chosen);
    };
    auto accepted = co_await net::accept(std::move(stream_), buffer_, upgrade, accepting);
    if (!accepted) {
      opening->abandon();
      co_return Handled{};
    }
    std::shared_ptr<net::WebSocketEndpoint> peer = std::move(*accepted);
    service_->spawnCloser(whileCounted(info_.counted, opening->serve(peer, request.target)),
                          "websocket stream");
    co_return Handled{};
  }

  asio::awaitable<Handled> forward(const PublicRequestFacts& request, Head& head,
                                   std::shared_ptr<TunnelLink> link) {
    if (link->streaming()) co_return co_await forwardStreaming(request, head, link);
    const std::string tooLargeText = "413 Content Too Large\n\nThe request body exceeds " +
                                     std::to_string(options_.maxBody) + " bytes.\n";
    if (head.content_length().value_or(0) > options_.maxBody) {
      co_return co_await page(request, makePage(413, tooLargeText), {}, false);
    }
    // The service holds every body it forwards until it is answered, and
    // every answer until it is written: past the budget a request is turned
    // away before its body is read, rather than the process growing.
    Service::BodyClaim claim(*service_);
    if (service_->overBudget() || !claim.growTo(head.content_length().value_or(0))) {
      co_return co_await busyPage(request);
    }
    const auto& fields = head.get();
    const bool expectsContinue =
        beast::iequals(fields[http::field::expect], "100-continue") && fields.version() >= 11;
    // Taken while the head is still in the parser, whose storage the views
    // of its lines point into.
    ForwardContext context{info_.peerAddress, info_.scheme, request.host, service_->domain()};
    HeaderLines forwardedHeaders = forwardedFields(headerLinesOf(fields), context);

    http::request_parser<http::vector_body<std::uint8_t>> whole(std::move(head));
    whole.body_limit(options_.maxBody);
    if (expectsContinue && request.hasBody) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::get_lowest_layer(stream_).expires_after(options_.requestTimeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kNoThrow);
      if (ec) co_return Handled{};
    }
    if (request.hasBody) {
      beast::get_lowest_layer(stream_).expires_after(options_.requestTimeout);
      BodyRoom bodyRoom(*this, kBodyReadBytes);
      // Read a piece at a time, so a chunked body claims its share of the
      // budget as it grows.
      error_code bodyError;
      while (!bodyError && !whole.is_done()) {
        auto [readError, n] = co_await http::async_read_some(stream_, buffer_, whole, kNoThrow);
        bodyError = readError;
        if (!bodyError && !claim.growTo(whole.get().body().size())) {
          co_return co_await busyPage(request);
        }
      }
      if (bodyError == http::error::body_limit) co_return co_await tooLarge(request, tooLargeText);
      if (isParseError(bodyError)) {
        co_return co_await page(
            request, makePage(400, "400 Bad Request\n\n" + bodyError.message() + "\n"), {}, false);
      }
      if (bodyError) co_return Handled{};
    }
    beast::get_lowest_layer(stream_).expires_never();

    PublicRequest forwarded{request.method, request.target, std::move(forwardedHeaders),
                            std::move(whole.get().body())};
    ForwardAnswer answer = co_await link->forward(std::move(forwarded));

    if (answer.kind != ForwardAnswer::Kind::response || answer.status < 200 ||
        answer.status > 999) {
      HeaderLines extra;
      if (answer.kind == ForwardAnswer::Kind::busy) extra.emplace_back("Retry-After", "1");
      co_return co_await page(request, answerPage(answer, options_), std::move(extra));
    }
    // The answer is in memory already; it counts until it is written.
    claim.add(answer.body.size());
    const std::string& domain = service_->domain();
    const std::string tunnelHost = link->name() + "." + domain.substr(0, domain.rfind(':'));
    ResponseShape shape{answer.status, request.headOnly, tunnelHost};
    protocol::ByteView body = responseHasNoBody(shape) ? protocol::ByteView() : answer.body;
    HeaderLines responseLines = responseHeaderLines(answer.headers, body.size(), shape);
    // The request timeout covered waiting for the answer; writing it is
    // limited by progress: the visitor must take some bytes within as long.
    std::uint64_t bodyWritten = 0;
    const bool written =
        co_await writeResponse(stream_, answer.status, responseLines, body, request.keepAlive,
                               options_.requestTimeout, &bodyWritten);
    // The log says what the visitor actually got.
    Handled handled;
    handled.status = answer.status;
    handled.bytes = bodyWritten;
    handled.again = written && request.keepAlive;
    co_return handled;
  }

  // ---- Forwarding over a streaming link ----
  //
  // The request goes as an exchange of its own: whole when its body is
  // short and of known length, else as a head whose body follows piece by
  // piece, each read from the visitor only once the client has room for it.
  // The answer comes whole, or as a head written to the visitor at once and
  // a body written as its pieces arrive (chunked when the local server named
  // no length), each granted to the client again once written.

  enum class BodySent {
    whole,        // every byte went, and the body's end
    stopped,      // an answer came first, or the link ended: no more is sent
    visitorGone,  // the visitor's connection failed mid-body
    tooLarge,     // past the streamed body limit
    malformed,    // the visitor's framing is broken
    stalled,      // the client gave no credit within the request timeout
  };

  asio::awaitable<BodySent> sendRequestBody(Head& head, TunnelLink& link, LinkExchange& exchange,
                                            RecordedBody& recorded) {
    http::request_parser<http::buffer_body> parser(std::move(head));
    parser.body_limit(options_.maxBody);
    const std::size_t maxFrame = link.streaming()->maxFrame;
    BodyRoom bodyRoom(*this, std::max(maxFrame, kBodyReadBytes));
    net::SendCredit& credit = exchange.requestCredit();
    while (!parser.is_done()) {
      // Nothing is read from the visitor before the client has room for it:
      // a local server that reads slowly slows the upload.
      bool stalled = false;
      asio::steady_timer guard(service_->executor(), options_.requestTimeout);
      guard.async_wait([&stalled, &credit](error_code ec) {
        if (ec) return;
        stalled = true;
        credit.close();
      });
      const bool room = co_await credit.available();
      guard.cancel();
      if (!room) co_return stalled ? BodySent::stalled : BodySent::stopped;
      const std::size_t most = std::min(credit.left(), maxFrame);
      // Each piece is read into a buffer of its own, which goes on as the
      // rest of its frame's message: never copied again on its way.
      protocol::Bytes piece(most);
      parser.get().body().data = piece.data();
      parser.get().body().size = most;
      parser.get().body().more = true;
      beast::get_lowest_layer(stream_).expires_after(options_.requestTimeout);
      auto [readError, n] = co_await http::async_read_some(stream_, buffer_, parser, kNoThrow);
      error_code ec = readError == http::error::need_buffer ? error_code() : readError;
      if (ec == http::error::body_limit) co_return BodySent::tooLarge;
      if (isParseError(ec)) co_return BodySent::malformed;
      if (ec) co_return BodySent::visitorGone;
      const std::size_t got = most - parser.get().body().size;
      if (got == 0) continue;
      protocol::keepWhatCame(piece, got);
      recorded.append(piece);
      const Expected<void> sent = co_await link.sendBodyPiece(exchange, std::move(piece));
      if (!sent) co_return BodySent::stopped;
    }
    beast::get_lowest_layer(stream_).expires_never();
    link.endRequestBody(exchange, {});
    co_return BodySent::whole;
  }

  asio::awaitable<Handled> forwardStreaming(const PublicRequestFacts& request, Head& head,
                                            std::shared_ptr<TunnelLink> link) {
    const auto startedAt = WallClock::now();
    const protocol::StreamingOffer offer = *link->streaming();
    const std::string tooLargeText = "413 Content Too Large\n\nThe request body exceeds " +
                                     std::to_string(options_.maxBody) + " bytes.\n";
    const auto declared = head.content_length();
    const std::optional<std::uint64_t> length =
        declared ? std::optional<std::uint64_t>(*declared) : std::nullopt;
    if (length.value_or(0) > options_.maxBody) {
      co_return co_await page(request, makePage(413, tooLargeText), {}, false);
    }
    const bool bodyStreams = request.hasBody && (!length || *length > offer.maxFrame);
    const auto& fields = head.get();
    const bool expectsContinue =
        beast::iequals(fields[http::field::expect], "100-continue") && fields.version() >= 11;
    ForwardContext context{info_.peerAddress, info_.scheme, request.host, service_->domain()};
    PublicRequest forwarded{
        request.method, request.target, forwardedFields(headerLinesOf(fields), context), {}};
    // A body that follows in pieces has its length told, so the local server
    // gets it framed the same way.
    if (bodyStreams && length) {
      // Never among the forwarded lines: added, not replaced.
      forwarded.headers.emplace_back("Content-Length", std::to_string(*length));
    }

    // A short body is read whole first, and counts against the service's
    // budget until answered; pieces of a streamed one are held a window at
    // a time, never whole.
    Service::BodyClaim claim(*service_);
    RecordedBody requestBody;
    if (request.hasBody && !bodyStreams) {
      if (service_->overBudget() || !claim.growTo(*length)) co_return co_await busyPage(request);
      http::request_parser<http::vector_body<std::uint8_t>> whole(std::move(head));
      whole.body_limit(offer.maxFrame);
      if (expectsContinue) {
        const bool continued = co_await writeContinue();
        if (!continued) co_return Handled{};
      }
      beast::get_lowest_layer(stream_).expires_after(options_.requestTimeout);
      auto [bodyError, n] = co_await http::async_read(stream_, buffer_, whole, kNoThrow);
      if (isParseError(bodyError)) {
        co_return co_await page(
            request, makePage(400, "400 Bad Request\n\n" + bodyError.message() + "\n"), {}, false);
      }
      if (bodyError) co_return Handled{};
      beast::get_lowest_layer(stream_).expires_never();
      forwarded.body = std::move(whole.get().body());
      requestBody = recordBody(protocol::ByteView(forwarded.body));
    }

    TunnelLink::Opened opened = link->openExchange(forwarded, bodyStreams);
    if (!opened.exchange) {
      co_return co_await refusedStreaming(request, *link, std::move(forwarded), opened.refusal,
                                          std::move(requestBody), startedAt, bodyStreams);
    }
    std::shared_ptr<LinkExchange> exchange = opened.exchange;
    bool bodyUnread = false;
    if (bodyStreams) {
      if (expectsContinue) {
        const bool continued = co_await writeContinue();
        if (!continued) {
          link->closeExchange(*exchange, /*cancel=*/true);
          co_return Handled{};
        }
      }
      const BodySent sent = co_await sendRequestBody(head, *link, *exchange, requestBody);
      switch (sent) {
        case BodySent::whole:
          break;
        case BodySent::stopped:
          bodyUnread = true;
          break;
        case BodySent::visitorGone:
          link->closeExchange(*exchange, /*cancel=*/true);
          co_return Handled{};
        case BodySent::tooLarge:
        case BodySent::malformed:
        case BodySent::stalled: {
          link->closeExchange(*exchange, /*cancel=*/true);
          const int status = sent == BodySent::tooLarge  ? 413
                             : sent == BodySent::stalled ? 504
                                                         : 400;
          const std::string text =
              sent == BodySent::tooLarge ? tooLargeText
              : sent == BodySent::stalled
                  ? "504 Gateway Timeout\n\nThe tunnel took no more of the request body within " +
                        std::to_string(options_.requestTimeout.count()) + " ms.\n"
                  : std::string("400 Bad Request\n\nThe request body's framing is broken.\n");
          co_await writePage(stream_, makePage(status, text), false, request.headOnly,
                             options_.requestTimeout);
          Handled handled;
          handled.status = status;
          handled.bodyUnread = true;
          co_return handled;
        }
      }
    }

    ForwardAnswer answer = co_await link->awaitAnswer(exchange, options_.requestTimeout);
    if (answer.kind != ForwardAnswer::Kind::response || answer.status < 200 ||
        answer.status > 999) {
      link->closeExchange(*exchange, /*cancel=*/true);
      exchange->abort("answered with a failure");
      co_return co_await refusedStreaming(request, *link, std::move(forwarded), answer,
                                          std::move(requestBody), startedAt, bodyUnread);
    }
    if (!exchange->bodyFollows()) {
      claim.add(answer.body.size());
      Handled handled = co_await writeWholeAnswer(request, *link, answer, bodyUnread);
      RecordedBody responseBody = recordBody(answer.body);
      link->recordStreamed(std::move(forwarded), std::move(answer), std::move(requestBody),
                           std::move(responseBody), startedAt, tookSince(request.started));
      co_return handled;
    }
    const std::uint64_t recorded =
        link->recordHead(std::move(forwarded), answer, std::move(requestBody), startedAt);
    std::string brokeOff;
    Handled handled = co_await writeStreamedAnswer(request, *link, *exchange, answer, bodyUnread,
                                                   recorded, brokeOff);
    link->recordEnd(recorded, answer.status, std::move(brokeOff), tookSince(request.started));
    co_return handled;
  }

  static std::chrono::microseconds tookSince(Clock::time_point started) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  }

  // A request for a tunnel whose link is not on this node (or a page of
  // such a tunnel): carried to the node that holds it; while the tunnel is
  // between links (its node gone, its client on its way back) the request
  // waits a little for it; 404 when no node has it.
  asio::awaitable<Handled> throughCluster(const PublicRequestFacts& request, Head& head,
                                          std::string name, bool forPage) {
    Cluster& cluster = *service_->cluster();
    const auto until = Clock::now() + kBetweenLinksWait;
    bool askedAgain = false;
    // A node that could not take the request is not tried again until the
    // route names another (a dead node's key outlives it by up to its TTL).
    std::string failedAddress;
    std::size_t& waiting = service_->waitingForTunnels();
    std::shared_ptr<void> counted;
    bool busy = false;  // too many requests wait already
    for (;;) {
      if (!forPage && service_->findTunnel(name)) co_return co_await handle(request, head);
      if (!service_->holdsOffline(name)) {
        std::optional<Cluster::Route> route = cluster.cachedRoute(name);
        if (!route) {
          // A lookup that finds nobody claims the name counts as a wrong
          // guess of the visitor's, so one address cannot have Redis look
          // up made-up names without end. A blocked visitor gets 429, not a
          // 404: the name was not looked up, and another visitor behind the
          // same address may be after a tunnel that exists.
          const auto now = GuessLimiter::Clock::now();
          if (auto wait = service_->guesses().blocked(info_.peerAddress, now)) {
            HeaderLines retry(1, {"Retry-After", std::to_string(wait->count())});
            co_return co_await page(
                request,
                makePage(429,
                         "429 Too Many Requests\n\nToo many requests for tunnels that do not "
                         "exist; try again later.\n"),
                std::move(retry));
          }
          auto found = co_await cluster.route(name);
          if (!found) {
            HeaderLines retry(1, {"Retry-After", "1"});
            co_return co_await page(
                request,
                makePage(503,
                         "503 Service Unavailable\n\nThe shared tunnel registry cannot be "
                         "reached; try again shortly.\n"),
                std::move(retry), false);
          }
          if (found->kind == Cluster::Route::Kind::none) {
            service_->guesses().failed(info_.peerAddress, GuessLimiter::Clock::now());
          }
          route = *found;
        }
        if (route->kind == Cluster::Route::Kind::none) break;
        if (route->kind == Cluster::Route::Kind::node && route->nodeId != cluster.nodeId() &&
            route->address != failedAddress) {
          const std::string address = route->address;
          bool held = false;
          std::optional<Handled> carried =
              co_await carryToNode(request, head, name, address, forPage, held);
          if (carried) {
            carried->tunnel = name;
            co_return *carried;
          }
          cluster.forget(name);
          // Held there: the client comes back to that node, or to another.
          if (!held) failedAddress = address;
          if (!askedAgain) {
            askedAgain = true;
            continue;
          }
        }
      }
      // Between links. A page is not kept waiting: it is answered here.
      if (forPage) break;
      if (!counted) {
        if (waiting >= kMaxWaitingForTunnels) {
          busy = true;
          break;
        }
        ++waiting;
        counted = std::shared_ptr<void>(nullptr, [&waiting](void*) { --waiting; });
      }
      if (Clock::now() >= until) {
        HeaderLines retry(1, {"Retry-After", "2"});
        co_return co_await page(
            request,
            makePage(503,
                     "503 Service Unavailable\n\nThe tunnel is between links; its client is "
                     "reconnecting. Try again shortly.\n"),
            std::move(retry), false);
      }
      asio::steady_timer pause(service_->executor(), kBetweenLinksLook);
      co_await pause.async_wait(kNoThrow);
    }
    if (forPage) co_return co_await servicePageHere(request, head);
    if (busy) {
      HeaderLines retry(1, {"Retry-After", "2"});
      co_return co_await page(request,
                              makePage(503, "503 Service Unavailable\n\nThe tunnel service is "
                                            "busy; try again shortly.\n"),
                              std::move(retry), false);
    }
    co_return co_await page(request, noSuchTunnelPage(name, service_->domain()));
  }

  // Hands the request to the node at `address`: nothing when that node does
  // not have the tunnel's link (nothing has reached the visitor then), with
  // `held` set when the node holds the tunnel between links.
  asio::awaitable<std::optional<Handled>> carryToNode(const PublicRequestFacts& request,
                                                      Head& head, const std::string& name,
                                                      const std::string& address, bool forPage,
                                                      bool& held) {
    if (!node_ || node_->tunnel != name || node_->address != address) {
      node_.reset();
      NodeGreeting greeting{name, info_.scheme, info_.peerAddress};
      auto dialed = co_await dialNode(service_->executor(), address, service_->clusterSecret(),
                                      greeting);
      if (!dialed) {
        log::Printf("cluster: " + dialed.error().message);
        co_return std::nullopt;
      }
      const NodeAnswer answer = (*dialed)->answer;
      held = answer == NodeAnswer::held;
      if (answer == NodeAnswer::notHere || (held && !forPage)) {
        co_return std::nullopt;
      }
      node_ = std::move(*dialed);
    }
    Handled handled = co_await relayToNode(request, head, *node_);
    co_return handled;
  }

  // One exchange through another node: the request as it arrives, the
  // response as it comes, and after an upgrade the bytes both ways.
  asio::awaitable<Handled> relayToNode(const PublicRequestFacts& request, Head& head,
                                       NodeConnection& node) {
    const bool expectsContinue = beast::iequals(head.get()[http::field::expect], "100-continue") &&
                                 head.get().version() >= 11;
    if (expectsContinue) {
      // Answered here, so the body is on its way while the node reads it.
      head.get().erase(http::field::expect);
      if (request.hasBody) {
        const bool written = co_await writeContinue();
        if (!written) co_return Handled{};
      }
    }
    http::request_parser<http::buffer_body> outgoing(std::move(head));
    outgoing.body_limit(boost::none);
    beast::get_lowest_layer(stream_).expires_never();
    std::uint64_t sent = 0;
    error_code readFailure;
    const Relayed request_sent =
        co_await relayMessage(stream_, buffer_, outgoing, *node.stream, sent, &readFailure);
    if (request_sent != Relayed::whole) {
      node_.reset();
      // A body whose framing the visitor broke gets the 400 it gets from the
      // node holding the tunnel; nothing of that node's answer has reached
      // the visitor yet.
      if (request_sent == Relayed::readFailed && isParseError(readFailure)) {
        co_return co_await page(request,
                                makePage(400, "400 Bad Request\n\n" + readFailure.message() + "\n"),
                                {}, false);
      }
      if (request_sent == Relayed::readFailed) co_return Handled{};
      co_return co_await nodeFailedPage(request);
    }

    http::response_parser<http::buffer_body> incoming;
    incoming.body_limit(boost::none);
    incoming.header_limit(kMaxHeaderBytes);
    if (request.headOnly) incoming.skip(true);
    node.stream->expires_after(options_.requestTimeout + std::chrono::seconds(5));
    auto [headError, headBytes] =
        co_await http::async_read_header(*node.stream, node.buffer, incoming, kNoThrow);
    if (headError) {
      node_.reset();
      co_return co_await nodeFailedPage(request);
    }
    node.stream->expires_never();
    Handled handled;
    handled.status = incoming.get().result_int();
    const bool nodeKeeps = incoming.get().keep_alive();
    const Relayed answered =
        co_await relayMessage(*node.stream, node.buffer, incoming, stream_, handled.bytes);
    if (handled.status == 101 && answered == Relayed::whole) {
      co_await spliceUpgraded(stream_, buffer_, *node.stream, node.buffer);
      node_.reset();
      co_return handled;
    }
    handled.again = answered == Relayed::whole && nodeKeeps && request.keepAlive;
    if (!handled.again) node_.reset();
    co_return handled;
  }

  asio::awaitable<Handled> nodeFailedPage(const PublicRequestFacts& request) {
    co_return co_await page(request,
                            makePage(502,
                                     "502 Bad Gateway\n\nThe node of the cluster holding this "
                                     "tunnel did not answer.\n"),
                            {}, false);
  }

  asio::awaitable<bool> writeContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::get_lowest_layer(stream_).expires_after(options_.requestTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kNoThrow);
    co_return !ec;
  }

  // An exchange that got no response of the client's: the page that says
  // why, recorded like one.
  asio::awaitable<Handled> refusedStreaming(const PublicRequestFacts& request, TunnelLink& link,
                                            PublicRequest forwarded, ForwardAnswer answer,
                                            RecordedBody requestBody,
                                            WallClock::time_point startedAt, bool bodyUnread) {
    link.recordStreamed(std::move(forwarded), answer, std::move(requestBody), {}, startedAt,
                        tookSince(request.started));
    HeaderLines extra;
    if (answer.kind == ForwardAnswer::Kind::busy) extra.emplace_back("Retry-After", "1");
    Handled handled =
        co_await page(request, answerPage(answer, options_), std::move(extra), !bodyUnread);
    handled.bodyUnread = handled.bodyUnread || bodyUnread;
    co_return handled;
  }

  std::string tunnelHost(const TunnelLink& link) const {
    const std::string& domain = service_->domain();
    return link.name() + "." + domain.substr(0, domain.rfind(':'));
  }

  asio::awaitable<Handled> writeWholeAnswer(const PublicRequestFacts& request,
                                            const TunnelLink& link, const ForwardAnswer& answer,
                                            bool bodyUnread) {
    const std::string host = tunnelHost(link);
    ResponseShape shape{answer.status, request.headOnly, host};
    protocol::ByteView body = responseHasNoBody(shape) ? protocol::ByteView() : answer.body;
    HeaderLines responseLines = responseHeaderLines(answer.headers, body.size(), shape);
    const bool keepAlive = request.keepAlive && !bodyUnread;
    std::uint64_t bodyWritten = 0;
    const bool written = co_await writeResponse(stream_, answer.status, responseLines, body,
                                                keepAlive, options_.requestTimeout, &bodyWritten);
    Handled handled;
    handled.status = answer.status;
    handled.bytes = bodyWritten;
    handled.again = written && keepAlive;
    handled.bodyUnread = bodyUnread;
    co_return handled;
  }

  // Room in the connection's read buffer while a request's body is read.
  // Once the body is in (or the reading stopped), the room goes back unless
  // the next request's bytes wait in it: an idle keep-alive connection holds
  // no more than a head needs.
  struct BodyRoom {
    BodyRoom(HttpConnection& connection, std::size_t bytes) : buffer(connection.buffer_) {
      buffer.reserve(bytes);
    }
    BodyRoom(const BodyRoom&) = delete;
    BodyRoom& operator=(const BodyRoom&) = delete;
    ~BodyRoom() {
      if (buffer.size() == 0 && buffer.capacity() > kBodyReadBytes / 2) buffer.shrink_to_fit();
    }
    beast::flat_buffer& buffer;
  };

  // Writes `bytes` to the visitor, limited by progress like every answer.
  asio::awaitable<bool> writeToVisitor(std::span<const asio::const_buffer> buffers) {
    beast::get_lowest_layer(stream_).expires_after(options_.requestTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, buffers, kNoThrow);
    beast::get_lowest_layer(stream_).expires_never();
    co_return !ec;
  }

  // Writes an answer whose body streams in, recording it as it passes;
  // `brokeOff` says why it did not reach the visitor whole.
  asio::awaitable<Handled> writeStreamedAnswer(const PublicRequestFacts& request, TunnelLink& link,
                                               LinkExchange& exchange, const ForwardAnswer& answer,
                                               bool bodyUnread, std::uint64_t recorded,
                                               std::string& brokeOff) {
    const std::string host = tunnelHost(link);
    ResponseShape shape{answer.status, request.headOnly, host};
    StreamedHead streamed = streamedResponseHead(answer.headers, shape);
    const bool noBody = responseHasNoBody(shape);
    // Framed by the length the local server named, else in chunks; a
    // visitor speaking HTTP/1.0 knows no chunks and reads to the close.
    const bool chunked = !noBody && !streamed.length && request.http11;
    const bool untilClose = !noBody && !streamed.length && !request.http11;
    const bool keepAlive = request.keepAlive && !bodyUnread && !untilClose;
    if (noBody) link.closeExchange(exchange, /*cancel=*/true);

    std::string headText =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
    for (const auto& [name, value] : streamed.lines) headText += name + ": " + value + "\r\n";
    if (chunked) headText += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive) headText += "Connection: close\r\n";
    headText += "\r\n";
    Handled handled;
    handled.status = answer.status;
    handled.bodyUnread = bodyUnread;
    // The head goes at once, on its own, unless the body's first pieces are
    // here already: then it leads their write, as the end does the last
    // write when the body is whole by then, and a short answer that
    // streamed costs the visitor one write, as a whole one does.
    bool headPending = !noBody && !exchange.body().empty();
    if (!headPending) {
      const std::array<asio::const_buffer, 1> head{asio::buffer(headText)};
      const bool headWritten = co_await writeToVisitor(head);
      if (!headWritten) {
        link.closeExchange(exchange, /*cancel=*/true);
        brokeOff = "the visitor went away";
        co_return handled;
      }
    }
    if (noBody) {
      handled.again = keepAlive;
      co_return handled;
    }
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    bool lastChunkWritten = false;

    std::uint64_t written = 0;
    const std::uint64_t limit = streamed.length.value_or(~std::uint64_t{0});
    // An event stream is shown on the dashboard as its events.
    std::optional<EventStreamReader> events;
    if (asciiLower(net::firstHeaderValue(answer.headers, "Content-Type"))
            .starts_with("text/event-stream")) {
      events.emplace();
    }
    const auto headAt = Clock::now();
    // What has arrived goes on in one write (up to kVisitorWriteBytes), so
    // a fast body costs a write per batch of pieces, not per piece.
    std::vector<net::StreamInbox::Chunk> pieces;
    std::vector<std::array<char, 24>> sizes;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      std::optional<net::StreamInbox::Chunk> first = co_await exchange.body().take();
      if (!first) break;
      pieces.clear();
      std::size_t batched = first->data.size();
      pieces.push_back(std::move(*first));
      while (batched < kVisitorWriteBytes) {
        std::optional<net::StreamInbox::Chunk> more = exchange.body().tryTake();
        if (!more) break;
        batched += more->data.size();
        pieces.push_back(std::move(*more));
      }
      sizes.resize(pieces.size());
      buffers.clear();
      if (headPending) buffers.emplace_back(asio::buffer(headText));
      std::uint64_t batchBody = 0;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        protocol::ByteView data = pieces[i].data;
        // More than the length it named: the rest is not the body.
        const std::uint64_t room = limit - written - batchBody;
        if (data.size() > room) data = data.subspan(0, static_cast<std::size_t>(room));
        pieces[i].data = data;
        if (data.empty()) continue;
        batchBody += data.size();
        if (chunked) {
          const int n = std::snprintf(sizes[i].data(), sizes[i].size(), "%zx\r\n", data.size());
          buffers.emplace_back(sizes[i].data(), static_cast<std::size_t>(n));
        }
        buffers.emplace_back(data.data(), data.size());
        if (chunked) buffers.emplace_back("\r\n", 2);
      }
      // The body ended whole behind these pieces: its last chunk goes with
      // them.
      if (chunked && exchange.body().finished() && exchange.body().empty() &&
          !exchange.bodyError()) {
        buffers.emplace_back(asio::buffer(kLastChunk));
        lastChunkWritten = true;
      }
      headPending = false;
      if (!buffers.empty()) {
        const bool wrote = co_await writeToVisitor(buffers);
        if (!wrote) {
          // The visitor went away: the local server stops too.
          link.closeExchange(exchange, /*cancel=*/true);
          handled.bytes = written;
          brokeOff = "the visitor went away";
          co_return handled;
        }
      }
      for (const auto& piece : pieces) {
        written += piece.data.size();
        std::vector<StreamEvent> completed;
        if (events) {
          completed = events->feed(
              protocol::asText(piece.data),
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - headAt));
        }
        link.recordPiece(recorded, piece.data, std::move(completed));
      }
      // The client's credit counts what it sent, cut or not.
      link.answerWritten(exchange, batched);
    }
    handled.bytes = written;
    link.closeExchange(exchange, /*cancel=*/false);
    // A body that broke off, or came short of its length, must not look
    // whole to the visitor: the connection ends without the last chunk.
    if (exchange.bodyError()) {
      brokeOff = "the body broke off: " + *exchange.bodyError();
      co_return handled;
    }
    if (streamed.length && written != *streamed.length) {
      brokeOff = "the body came short of its length";
      co_return handled;
    }
    if (chunked && !lastChunkWritten) {
      const std::array<asio::const_buffer, 1> last{asio::buffer(kLastChunk)};
      const bool ended = co_await writeToVisitor(last);
      if (!ended) co_return handled;
    }
    handled.again = keepAlive;
    co_return handled;
  }

  std::shared_ptr<Service> service_;
  const ServerOptions& options_;
  Stream& stream_;
  beast::flat_buffer& buffer_;
  const ConnectionInfo& info_;
  // The connection to the node holding the tunnel this connection's last
  // request went to, kept for the next one.
  std::unique_ptr<NodeConnection> node_;
};

template <class Stream>
asio::awaitable<void> serveHttp(std::shared_ptr<Service> service, Stream& stream,
                                beast::flat_buffer& buffer, const ConnectionInfo& info) {
  HttpConnection<Stream> connection(std::move(service), stream, buffer, info);
  co_await connection.run();
}

asio::awaitable<void> serveConnection(std::shared_ptr<Service> service,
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
      co_await serveHttp(service, secure, buffer, info);
      co_return;
    }
    info.scheme = "http";
    info.redirectToHttps = !service->options().plainHttp;
  } else {
    info.scheme = service->options().publicScheme;
  }
  co_await serveHttp(service, stream, buffer, info);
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

// A connection from another node of the cluster: its greeting proves the
// cluster secret and names the tunnel; then it is served as a public
// connection of the visitor it names, and never forwarded again.
asio::awaitable<void> serveNodeConnection(std::shared_ptr<Service> service, tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  std::optional<NodeGreeting> greeting = co_await readGreeting(stream, service->clusterSecret());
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
  co_await serveHttp(service, stream, buffer, info);
}

asio::awaitable<void> nodeAcceptLoop(std::shared_ptr<Service> service,
                                     std::shared_ptr<tcp::acceptor> acceptor) {
  AcceptFailures failures("node listener: accept");
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kNoThrow);
    if (service->stopping() || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      if (auto line = failures.failed(ec.message(), AcceptFailures::Clock::now())) {
        log::Printf(*line);
      }
      asio::steady_timer pause(service->executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    service->spawn(serveNodeConnection(service, std::move(socket)), "node connection");
  }
}

std::shared_ptr<tcp::acceptor> listenOn(asio::io_context& ioc, const HostPort& where,
                                        const char* what) {
  const std::string text = where.host + ":" + std::to_string(where.port);
  error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints =
      resolver.resolve(where.host, std::to_string(where.port), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) {
    throw std::runtime_error(std::string(what) + " on " + text + ": " +
                             (ec ? ec.message() : "no address"));
  }
  auto acceptor = std::make_shared<tcp::acceptor>(ioc);
  tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error(std::string(what) + " on " + text + ": " + ec.message());
  return acceptor;
}

std::string readClusterSecret(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("--cluster-secret-file: cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  std::string secret = text.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.size() < 16) {
    throw std::runtime_error("--cluster-secret-file: the secret needs at least 16 bytes");
  }
  return secret;
}

// Blocks freed between busy moments stay in the allocator's heap (with
// tcmalloc, large ones too); every two seconds they go back to the system, so
// a burst of long messages does not leave the service at its size.
asio::awaitable<void> returnFreedMemory(std::shared_ptr<Service> service) {
  asio::steady_timer tick(service->executor());
  for (;;) {
    tick.expires_after(std::chrono::seconds(2));
    auto [ec] = co_await tick.async_wait(kNoThrow);
    if (ec || service->stopping()) co_return;
    releaseFreedMemory();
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
  std::shared_ptr<tcp::acceptor> nodeAcceptor;
  std::shared_ptr<Cluster> cluster;
};

Server::Server(asio::io_context& ioc, ServerOptions options, std::optional<ApiKeys> apiKeys)
    : impl_(std::make_unique<Impl>(Impl{ioc, nullptr, nullptr, nullptr, {}, nullptr, nullptr})) {
  impl_->tls = loadTls(options);
  auto acceptor = listenOn(ioc, options.listen, "listen");
  impl_->bound = acceptor->local_endpoint();
  impl_->acceptor = std::move(acceptor);

  std::string domain =
      options.domain.empty() ? "localhost:" + std::to_string(impl_->bound.port()) : options.domain;
  std::string clusterSecret;
  ClusterSettings cluster;
  if (options.clustered()) {
    clusterSecret = readClusterSecret(options.clusterSecretFile);
    auto redis = parseRedisAddress(options.cluster);
    if (!redis) throw std::runtime_error("--cluster: " + redis.error().message);
    cluster.redis = *redis;
    cluster.nodeAddress = options.nodeAddress.host.find(':') != std::string::npos
                              ? "[" + options.nodeAddress.host + "]:" +
                                    std::to_string(options.nodeAddress.port)
                              : options.nodeAddress.host + ":" +
                                    std::to_string(options.nodeAddress.port);
    cluster.keepOffline = options.keepOffline;
    impl_->nodeAcceptor = listenOn(ioc, options.nodeAddress, "node listener");
  }
  impl_->service = std::make_shared<Service>(ioc.get_executor(), std::move(options),
                                             std::move(domain), std::move(apiKeys));
  impl_->service->records().setMaxRecorded(impl_->service->options().maxRecorded);
  if (impl_->nodeAcceptor) {
    impl_->cluster = std::make_shared<Cluster>(ioc.get_executor(), cluster);
    impl_->service->joinCluster(impl_->cluster, std::move(clusterSecret));
  }
}

Server::~Server() = default;

std::string Server::listenAddress() const {
  const auto& address = impl_->bound.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(impl_->bound.port());
}

std::string Server::domain() const { return impl_->service->domain(); }

std::vector<std::string> Server::reload(const ServerOptions& options,
                                        std::optional<ApiKeys> apiKeys) {
  return impl_->service->reload(options, std::move(apiKeys));
}

std::string Server::publicScheme() const { return impl_->service->options().publicScheme; }

void Server::start() {
  impl_->service->spawn(acceptLoop(impl_->service, impl_->acceptor, impl_->tls), "listener");
  impl_->service->spawn(returnFreedMemory(impl_->service), "memory return");
  if (impl_->cluster) {
    impl_->cluster->start();
    impl_->service->spawn(nodeAcceptLoop(impl_->service, impl_->nodeAcceptor), "node listener");
    impl_->service->spawn(impl_->service->mirrorClusterPorts(), "cluster tcp ports");
  }
}

void Server::stop() {
  error_code ignored;
  impl_->acceptor->close(ignored);
  if (impl_->nodeAcceptor) impl_->nodeAcceptor->close(ignored);
  impl_->service->stop();
}

asio::awaitable<void> Server::stopGracefully() {
  error_code ignored;
  impl_->acceptor->close(ignored);
  impl_->service->drain();
  asio::steady_timer tick(impl_->ioc);
  const auto until = Clock::now() + impl_->service->options().stopGrace;
  while (impl_->service->requestsInFlight() > 0 && Clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(kNoThrow);
  }
  // The node's key goes first, so its tunnels read as between links across
  // the cluster while their clients resume elsewhere.
  if (impl_->cluster) co_await impl_->cluster->leave();
  stop();
  co_await stopped();
}

asio::awaitable<void> Server::stopped() { co_await impl_->service->stopped(); }

}  // namespace brivvo::server
