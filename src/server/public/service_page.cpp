#include "server/public/service_page.h"

#include "server/cluster/membership.h"
#include "server/pages/pages.h"
#include "server/pages/service_pages.h"
#include "util/hex.h"
#include "util/sha256.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

bool isDashboardPage(PageKind page) {
  return page == PageKind::dashboard || page == PageKind::dashboardEvents ||
         page == PageKind::dashboardExchange || page == PageKind::dashboardReplay;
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

template <class Stream>
asio::awaitable<Handled> servicePageHere(VisitorConnection<Stream>& connection,
                                         const PublicRequestFacts& request, RequestHead& head) {
  PageRequest pageRequest;
  pageRequest.method = request.method;
  pageRequest.target = request.target;
  pageRequest.host = request.host;
  pageRequest.origin = std::string(head.get()[http::field::origin]);
  pageRequest.scheme = connection.info.scheme;
  pageRequest.peerAddress = connection.info.peerAddress;
  if (request.hasBody) {
    http::request_parser<http::string_body> withBody(std::move(head));
    withBody.body_limit(kMaxPageBody);
    beast::get_lowest_layer(connection.stream).expires_after(connection.options().headerTimeout);
    auto [bodyError, bodyBytes] =
        co_await http::async_read(connection.stream, connection.buffer, withBody, kNoThrow);
    if (bodyError == http::error::body_limit) co_return co_await connection.tooLarge(request);
    if (bodyError) co_return Handled{};
    pageRequest.body = std::move(withBody.get().body());
  }
  PageConnectionOn<Stream> written(connection.stream, request.keepAlive, request.headOnly,
                                   connection.options().requestTimeout);
  PageOutcome outcome = co_await servePage(connection.service, connection.cluster,
                                           std::move(pageRequest), request.route.page, written);
  Handled handled;
  handled.status = outcome.status;
  handled.bytes = outcome.bytes;
  handled.again = outcome.reusable && request.keepAlive;
  co_return handled;
}

// The tunnel a dashboard's token names, when another node of the cluster
// holds it. A token nobody knows counts as a guess, like one this node does
// not know; a visitor past its guesses is answered here, without asking the
// shared registry.
template <class Stream>
asio::awaitable<std::optional<std::string>> dashboardElsewhere(
    VisitorConnection<Stream>& connection, const PublicRequestFacts& request) {
  if (!connection.cluster || connection.info.forwarded || !isDashboardPage(request.route.page)) {
    co_return std::nullopt;
  }
  // Only for a request whose token the page checks (what it answers 405 at
  // once is not looked up).
  const bool checked = request.route.page == PageKind::dashboardReplay || request.method == "GET" ||
                       request.method == "HEAD";
  std::optional<std::string> token = queryValue(request.target, "token");
  Service& service = *connection.service;
  if (!checked || !token || token->empty() ||
      service.records().findByProjectId(*token, WallClock::now())) {
    co_return std::nullopt;
  }
  const auto now = GuessLimiter::Clock::now();
  if (service.guesses().blocked(connection.info.peerAddress, now)) co_return std::nullopt;
  const std::string digest = hexOf(sha256(*token));
  std::optional<std::string> name = co_await connection.cluster->cluster().findProject(digest);
  co_return name;
}

}  // namespace

template <class Stream>
asio::awaitable<Handled> servicePage(VisitorConnection<Stream>& connection,
                                     const PublicRequestFacts& request, RequestHead& head,
                                     ClusterHop<Stream>& hop) {
  // A dashboard whose tunnel another node of the cluster holds is served by
  // that node.
  std::optional<std::string> elsewhere = co_await dashboardElsewhere(connection, request);
  if (elsewhere) {
    auto carried = co_await hop.carry(connection, request, head, *elsewhere, /*forPage=*/true);
    if (carried.kind == ClusterHop<Stream>::Result::Kind::handled) co_return carried.handled;
  }
  co_return co_await servicePageHere(connection, request, head);
}

template asio::awaitable<Handled> servicePage(VisitorConnection<PlainStream>&,
                                              const PublicRequestFacts&, RequestHead&,
                                              ClusterHop<PlainStream>&);
template asio::awaitable<Handled> servicePage(VisitorConnection<TlsStream>&,
                                              const PublicRequestFacts&, RequestHead&,
                                              ClusterHop<TlsStream>&);

}  // namespace brivvo::server
