#include "server/public/cluster_hop.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <variant>

#include "server/cluster/membership.h"
#include "server/cluster/node_relay.h"
#include "server/rules/limits.h"
#include "util/log.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// How long a request for a tunnel between links (its node gone, its client
// on the way back) waits for it, how often it looks, and how many requests
// of the node may wait at once.
constexpr std::chrono::milliseconds kBetweenLinksWait{5000};
constexpr std::chrono::milliseconds kBetweenLinksLook{200};
constexpr std::size_t kMaxWaitingForTunnels = 1024;

// One request's place among those of the node that wait for a tunnel
// between links, held while it waits; none when too many wait already.
class Waiting {
 public:
  explicit Waiting(std::size_t& count) : count_(count) {}
  ~Waiting() {
    if (counted_) --count_;
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  // Takes a place the first time it is asked; false when none is left.
  bool counted() {
    if (!counted_ && count_ < kMaxWaitingForTunnels) {
      ++count_;
      counted_ = true;
    }
    return counted_;
  }

 private:
  std::size_t& count_;
  bool counted_ = false;
};

template <class Stream>
asio::awaitable<Handled> nodeFailedPage(VisitorConnection<Stream>& connection,
                                        const PublicRequestFacts& request) {
  co_return co_await connection.page(request,
                                     makePage(502,
                                              "502 Bad Gateway\n\nThe node of the cluster holding "
                                              "this tunnel did not answer.\n"),
                                     {}, false);
}

}  // namespace

template <class Stream>
asio::awaitable<typename ClusterHop<Stream>::Result> ClusterHop<Stream>::carry(
    VisitorConnection<Stream>& connection, const PublicRequestFacts& request, RequestHead& head,
    std::string name, bool forPage) {
  Cluster& cluster = connection.cluster->cluster();
  Service& service = *connection.service;
  const auto until = Clock::now() + kBetweenLinksWait;
  bool askedAgain = false;
  // A node that could not take the request is not tried again until the
  // route names another (a dead node's key outlives it by up to its TTL).
  std::string failedAddress;
  Waiting waiting(connection.cluster->waitingForTunnels());
  Result result;
  for (;;) {
    if (!forPage && service.findTunnel(name)) {
      result.kind = Result::Kind::tunnelHere;
      co_return result;
    }
    if (!service.holdsOffline(name)) {
      std::variant<Cluster::Location, Handled> located = co_await locate(connection, request, name);
      if (auto* answered = std::get_if<Handled>(&located)) {
        result.handled = std::move(*answered);
        co_return result;
      }
      const Cluster::Location route = std::get<Cluster::Location>(located);
      if (route.kind == Cluster::Location::Kind::none) break;
      if (route.kind == Cluster::Location::Kind::node && route.nodeId != cluster.nodeId() &&
          route.address != failedAddress) {
        bool held = false;
        std::optional<Handled> carried =
            co_await carryToNode(connection, request, head, name, route.address, forPage, held);
        if (carried) {
          carried->tunnel = name;
          result.handled = *carried;
          co_return result;
        }
        cluster.forget(name);
        // Held there: the client comes back to that node, or to another.
        if (!held) failedAddress = route.address;
        if (!askedAgain) {
          askedAgain = true;
          continue;
        }
      }
    }
    // Between links. A page is not kept waiting: it is answered here.
    if (forPage) {
      result.kind = Result::Kind::pageHere;
      co_return result;
    }
    if (!waiting.counted()) {
      result.handled = co_await connection.busy(request, "2");
      co_return result;
    }
    if (Clock::now() >= until) {
      HeaderLines retry(1, {"Retry-After", "2"});
      result.handled = co_await connection.page(
          request,
          makePage(503,
                   "503 Service Unavailable\n\nThe tunnel is between links; its client is "
                   "reconnecting. Try again shortly.\n"),
          std::move(retry), false);
      co_return result;
    }
    asio::steady_timer pause(service.executor(), kBetweenLinksLook);
    co_await pause.async_wait(kNoThrow);
  }
  if (forPage) {
    result.kind = Result::Kind::pageHere;
  } else {
    result.handled = co_await connection.page(request, noSuchTunnelPage(name, service.domain()));
  }
  co_return result;
}

// Where the tunnel is, from the cache or Redis; or what the visitor was
// answered instead (Redis cannot be reached, or the visitor is past its
// guesses).
template <class Stream>
asio::awaitable<std::variant<Cluster::Location, Handled>> ClusterHop<Stream>::locate(
    VisitorConnection<Stream>& connection, const PublicRequestFacts& request,
    const std::string& name) {
  Cluster& cluster = connection.cluster->cluster();
  Service& service = *connection.service;
  if (std::optional<Cluster::Location> cached = cluster.cachedRoute(name)) co_return *cached;
  // A lookup that finds nobody claims the name counts as a wrong guess of
  // the visitor's, so one address cannot have Redis look up made-up names
  // without end. A blocked visitor gets 429, not a 404: the name was not
  // looked up, and another visitor behind the same address may be after a
  // tunnel that exists.
  const std::string& visitor = connection.info.peerAddress;
  if (auto wait = service.guesses().blocked(visitor, GuessLimiter::Clock::now())) {
    HeaderLines retry(1, {"Retry-After", std::to_string(wait->count())});
    co_return co_await connection.page(
        request,
        makePage(429,
                 "429 Too Many Requests\n\nToo many requests for tunnels that do not exist; try "
                 "again later.\n"),
        std::move(retry));
  }
  auto found = co_await cluster.route(name);
  if (!found) {
    HeaderLines retry(1, {"Retry-After", "1"});
    co_return co_await connection.page(
        request,
        makePage(503,
                 "503 Service Unavailable\n\nThe shared tunnel registry cannot be reached; try "
                 "again shortly.\n"),
        std::move(retry), false);
  }
  if (found->kind == Cluster::Location::Kind::none) {
    service.guesses().failed(visitor, GuessLimiter::Clock::now());
  }
  co_return *found;
}

// Hands the request to the node at `address`: nothing when that node does
// not have the tunnel's link (nothing has reached the visitor then), with
// `held` set when the node holds the tunnel between links.
template <class Stream>
asio::awaitable<std::optional<Handled>> ClusterHop<Stream>::carryToNode(
    VisitorConnection<Stream>& connection, const PublicRequestFacts& request, RequestHead& head,
    const std::string& name, const std::string& address, bool forPage, bool& held) {
  if (!node_ || node_->tunnel != name || node_->address != address) {
    node_.reset();
    NodeGreeting greeting{name, connection.info.scheme, connection.info.peerAddress};
    auto dialed = co_await dialNode(connection.service->executor(), address,
                                    connection.cluster->secret(), greeting);
    if (!dialed) {
      log::Printf("cluster: " + dialed.error().message);
      co_return std::nullopt;
    }
    const NodeAnswer answer = (*dialed)->answer;
    held = answer == NodeAnswer::held;
    if (answer == NodeAnswer::notHere || (held && !forPage)) co_return std::nullopt;
    node_ = std::move(*dialed);
  }
  Handled handled = co_await relay(connection, request, head);
  co_return handled;
}

// One exchange through another node: the request as it arrives, the
// response as it comes, and after an upgrade the bytes both ways.
template <class Stream>
asio::awaitable<Handled> ClusterHop<Stream>::relay(VisitorConnection<Stream>& connection,
                                                   const PublicRequestFacts& request,
                                                   RequestHead& head) {
  NodeConnection& node = *node_;
  if (request.expectsContinue) {
    // Answered here, so the body is on its way while the node reads it.
    head.get().erase(http::field::expect);
    if (request.hasBody) {
      const bool written = co_await connection.writeContinue();
      if (!written) co_return Handled{};
    }
  }
  http::request_parser<http::buffer_body> outgoing(std::move(head));
  outgoing.body_limit(boost::none);
  beast::get_lowest_layer(connection.stream).expires_never();
  std::uint64_t sent = 0;
  boost::system::error_code readFailure;
  const Relayed requestSent = co_await relayMessage(connection.stream, connection.buffer, outgoing,
                                                    *node.stream, sent, &readFailure);
  if (requestSent != Relayed::whole) {
    node_.reset();
    // A body whose framing the visitor broke gets the 400 it gets from the
    // node holding the tunnel; nothing of that node's answer has reached
    // the visitor yet.
    if (requestSent == Relayed::readFailed && isParseError(readFailure)) {
      co_return co_await connection.page(
          request, makePage(400, "400 Bad Request\n\n" + readFailure.message() + "\n"), {}, false);
    }
    if (requestSent == Relayed::readFailed) co_return Handled{};
    co_return co_await nodeFailedPage(connection, request);
  }

  http::response_parser<http::buffer_body> incoming;
  incoming.body_limit(boost::none);
  incoming.header_limit(kMaxHeaderBytes);
  if (request.headOnly) incoming.skip(true);
  node.stream->expires_after(connection.options().requestTimeout + std::chrono::seconds(5));
  auto [headError, headBytes] =
      co_await http::async_read_header(*node.stream, node.buffer, incoming, kNoThrow);
  if (headError) {
    node_.reset();
    co_return co_await nodeFailedPage(connection, request);
  }
  node.stream->expires_never();
  Handled handled;
  handled.status = incoming.get().result_int();
  const bool nodeKeeps = incoming.get().keep_alive();
  const Relayed answered =
      co_await relayMessage(*node.stream, node.buffer, incoming, connection.stream, handled.bytes);
  if (handled.status == 101 && answered == Relayed::whole) {
    co_await spliceUpgraded(connection.stream, connection.buffer, *node.stream, node.buffer);
    node_.reset();
    co_return handled;
  }
  handled.again = answered == Relayed::whole && nodeKeeps && request.keepAlive;
  if (!handled.again) node_.reset();
  co_return handled;
}

template class ClusterHop<PlainStream>;
template class ClusterHop<TlsStream>;

}  // namespace brivvo::server
