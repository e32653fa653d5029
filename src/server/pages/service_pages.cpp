#include "server/pages/service_pages.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "util/deadline.h"
#include "net/wakeup.h"
#include "protocol/json_writer.h"
#include "server/cluster/membership.h"
#include "server/exchange/public_exchange.h"
#include "server/pages/pages.h"
#include "server/registry/service.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Changes to a record within this window reach an open page as one event,
// so a burst of traffic costs the page one update, not one per request.
constexpr auto kBatchWindow = std::chrono::milliseconds(150);
// Under heavy traffic nobody reads single rows as they fly by: an update
// carries the newest rows only, and updates come less often, so an open page
// costs the service (and the browser beside it) little however busy the
// tunnel is.
constexpr std::size_t kRowsPerUpdate = 100;
constexpr auto kBusyBatchWindow = std::chrono::milliseconds(500);
// A comment on an idle feed finds out when the page has gone away.
constexpr auto kHeartbeat = std::chrono::seconds(15);

constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kRevalidate = "no-cache";

HeaderLines baseHeaders(std::string_view contentType, std::string_view cache) {
  HeaderLines lines;
  lines.emplace_back("Content-Type", std::string(contentType));
  lines.emplace_back("Cache-Control", std::string(cache));
  lines.emplace_back("X-Content-Type-Options", "nosniff");
  // Links from the service's pages lead to public URLs; the page's address
  // (a dashboard's carries its token) must not travel with them.
  lines.emplace_back("Referrer-Policy", "no-referrer");
  return lines;
}

HeaderLines htmlHeaders(std::string_view cache) {
  HeaderLines lines = baseHeaders("text/html; charset=utf-8", cache);
  lines.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  lines.emplace_back("X-Frame-Options", "DENY");
  return lines;
}

asio::awaitable<PageOutcome> answer(PageConnection& connection, int status, HeaderLines headers,
                                    std::string body) {
  const std::uint64_t size = body.size();
  const bool written = co_await connection.respond(status, std::move(headers), std::move(body));
  co_return PageOutcome{status, size, written};
}

asio::awaitable<PageOutcome> html(PageConnection& connection, int status, std::string body,
                                  std::string_view cache = kRevalidate) {
  co_return co_await answer(connection, status, htmlHeaders(cache), std::move(body));
}

asio::awaitable<PageOutcome> json(PageConnection& connection, int status, std::string body) {
  co_return co_await answer(connection, status,
                            baseHeaders("application/json; charset=utf-8", kNoStore),
                            std::move(body));
}

asio::awaitable<PageOutcome> jsonError(PageConnection& connection, int status,
                                       std::string_view message) {
  co_return co_await json(connection, status, protocol::writeErrorObject(message));
}

// Too many wrong secrets from this address: nothing is checked until the
// Retry-After has passed.
asio::awaitable<PageOutcome> tooManyGuesses(PageConnection& connection, std::chrono::seconds wait,
                                            bool asHtml) {
  HeaderLines headers =
      asHtml ? htmlHeaders(kNoStore) : baseHeaders("application/json; charset=utf-8", kNoStore);
  headers.emplace_back("Retry-After", std::to_string(wait.count()));
  const std::string text = "Too many attempts with a wrong key or token; try again in " +
                           std::to_string(wait.count()) + " s.";
  std::string body =
      asHtml ? messagePage("429 Too Many Requests", text) : protocol::writeErrorObject(text);
  co_return co_await answer(connection, 429, std::move(headers), std::move(body));
}

asio::awaitable<PageOutcome> methodNotAllowed(PageConnection& connection, std::string allow) {
  HeaderLines lines = htmlHeaders(kRevalidate);
  lines.emplace_back("Allow", allow);
  co_return co_await answer(
      connection, 405, std::move(lines),
      messagePage("405 Method Not Allowed", "This page answers only " + allow + "."));
}

bool isRead(const PageRequest& request) {
  return request.method == "GET" || request.method == "HEAD";
}

std::optional<std::uint64_t> exchangeId(const PageRequest& request) {
  auto text = queryValue(request.target, "id");
  std::uint64_t id = 0;
  if (!text || text->empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return id;
}

ServiceView serviceView(const Service& service, const PageRequest& request) {
  return ServiceView{service.domain(), request.scheme, service.apiKeys() != nullptr,
                     service.tunnelCount()};
}

// ---- The live feed ----

// One open feed: woken by changes to its record, at most once per wait.
class Feed final : public RecordWatcher {
 public:
  explicit Feed(const asio::any_io_executor& executor) : executor_(executor), changes_(executor) {}

  void recordChanged() override {
    changed_ = true;
    changes_.notify();
  }
  bool changed() const { return changed_; }
  void taken() { changed_ = false; }

  // Waits for a change, at most `limit`.
  asio::awaitable<void> waitForChange(std::chrono::milliseconds limit) {
    Deadline late(executor_, limit, [this] { changes_.notify(); });
    while (!changed_ && !late.expired()) {
      const boost::system::error_code ec = co_await changes_.wait();
      if (ec) break;
    }
  }

  // Waits the whole time, changes or not.
  asio::awaitable<void> pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(executor_, time);
    co_await timer.async_wait(kNoThrow);
  }

 private:
  asio::any_io_executor executor_;
  net::Wakeup changes_;
  bool changed_ = false;
};

asio::awaitable<PageOutcome> serveFeed(std::shared_ptr<Service> service,
                                       std::shared_ptr<TunnelRecord> record,
                                       PageConnection& connection) {
  Feed feed(service->executor());
  if (!record->watch(&feed)) {
    co_return co_await jsonError(connection, 429, "too many open dashboards of this tunnel");
  }
  struct Unwatch {
    TunnelRecord& record;
    Feed& feed;
    ~Unwatch() { record.unwatch(&feed); }
  } unwatch{*record, feed};

  HeaderLines lines = baseHeaders("text/event-stream; charset=utf-8", kNoStore);
  // Proxies in front must pass events on as they come.
  lines.emplace_back("X-Accel-Buffering", "no");
  PageOutcome outcome{200, 0, false};
  const bool begun = co_await connection.beginStream(200, std::move(lines));
  if (!begun) co_return outcome;

  // Every (re)connection starts from a whole snapshot, so a page that lost
  // its feed for a while simply redraws.
  std::uint64_t sentUpTo = record->lastId();
  std::uint64_t streamsSent = record->streamVersion();
  std::uint64_t exchangesSent = record->exchangeVersion();
  bool busy = false;
  std::string text =
      "retry: 2000\n" + serverSentEvent("snapshot", feedJson(*record, 0, WallClock::now()));
  for (;;) {
    outcome.bytes += text.size();
    const bool written = co_await connection.writePart(text);
    if (!written) break;
    if (service->stopping()) break;
    if (record->dropped()) {
      text = serverSentEvent("gone", "{}");
      outcome.bytes += text.size();
      (void)co_await connection.writePart(text);
      break;
    }
    co_await feed.waitForChange(kHeartbeat);
    if (!feed.changed()) {
      text = ": keep-alive\n\n";
      continue;
    }
    co_await feed.pause(busy ? kBusyBatchWindow : kBatchWindow);
    feed.taken();
    if (record->dropped()) {
      text.clear();
      continue;
    }
    busy = record->lastId() - sentUpTo >= kRowsPerUpdate;
    text = serverSentEvent("update", feedJson(*record, sentUpTo, WallClock::now(), kRowsPerUpdate,
                                              streamsSent, exchangesSent));
    sentUpTo = record->lastId();
    streamsSent = record->streamVersion();
    exchangesSent = record->exchangeVersion();
  }
  co_return outcome;
}

// ---- Dashboard requests ----

// A replay's request body: what the dashboard recorded of it, whole.
class RecordedBodySource final : public BodySource {
 public:
  explicit RecordedBodySource(protocol::Bytes body) : body_(std::move(body)) {}
  asio::awaitable<Read> read(std::span<std::uint8_t> room) override {
    Read read;
    read.bytes = std::min(room.size(), body_.size() - at_);
    std::copy_n(body_.begin() + static_cast<std::ptrdiff_t>(at_), read.bytes, room.begin());
    at_ += read.bytes;
    read.ended = at_ == body_.size();
    co_return read;
  }

 private:
  protocol::Bytes body_;
  std::size_t at_ = 0;
};

// A replay's answer goes to the dashboard's record alone: nobody waits to
// read it, so it is taken as fast as it comes.
class RecordOnlySink final : public AnswerSink {
 public:
  asio::awaitable<bool> writeContinue() override { co_return true; }
  asio::awaitable<Written> writeWhole(int, const HeaderLines&, protocol::ByteView body,
                                      bool) override {
    co_return Written{true, body.size()};
  }
  asio::awaitable<bool> writeStreamed(const StreamedPart&) override { co_return true; }
};

asio::awaitable<PageOutcome> serveReplay(std::shared_ptr<Service> service,
                                         std::shared_ptr<TunnelRecord> record,
                                         const PageRequest& request, PageConnection& connection) {
  if (request.method != "POST") co_return co_await methodNotAllowed(connection, "POST");
  // Only the service's own dashboard may send a request through a tunnel:
  // a page elsewhere that learnt the address cannot make a browser do it.
  if (!isOwnOrigin(request.origin, request.scheme, service->domain(), request.host)) {
    co_return co_await jsonError(connection, 403,
                                 "a replay must come from this service's own dashboard");
  }
  auto id = exchangeId(request);
  const RecordedExchange* original = id ? record->find(*id) : nullptr;
  if (!original) co_return co_await jsonError(connection, 404, "no such exchange is recorded");
  if (!original->replayable()) {
    co_return co_await jsonError(connection, 409,
                                 "the request was not recorded whole, so it cannot be sent again");
  }
  // Through this dashboard's own tunnel only: the live link whose record
  // this is.
  auto link = service->findTunnel(record->facts().name);
  if (!link || link->record() != record || link->ended()) {
    co_return co_await jsonError(connection, 409, "the tunnel is offline");
  }
  // Copied before waiting: the ring may drop the original meanwhile. It
  // goes as its visitor's request went, through the same exchange.
  PublicRequest again;
  again.method = original->method;
  again.target = original->target;
  again.headers = original->requestHeaders;
  again.replayOf = original->id;
  ExchangeStart start;
  start.hasBody = !original->requestBody.head.empty();
  start.length = original->requestBody.head.size();
  start.headOnly = original->method == "HEAD";
  start.maxBody = service->options().maxBody;
  start.maxFrame = link->streaming() ? link->streaming()->maxFrame : 0;
  start.requestTimeout = service->options().requestTimeout;
  RecordedBodySource body(original->requestBody.head);
  RecordOnlySink sink;
  PublicExchange exchange(link, std::move(again), start, body, sink);
  (void)co_await exchange.run();
  std::string answer = "{\"id\":" + std::to_string(exchange.recordedAs()) + "}";
  co_return co_await json(connection, 200, std::move(answer));
}

asio::awaitable<PageOutcome> serveDashboard(std::shared_ptr<Service> service,
                                            const PageRequest& request, PageKind page,
                                            PageConnection& connection) {
  const bool replay = page == PageKind::dashboardReplay;
  if (!replay && !isRead(request)) co_return co_await methodNotAllowed(connection, "GET, HEAD");

  const auto now = std::chrono::steady_clock::now();
  if (auto wait = service->guesses().blocked(request.peerAddress, now)) {
    co_return co_await tooManyGuesses(connection, *wait, page == PageKind::dashboard);
  }
  auto token = queryValue(request.target, "token");
  std::shared_ptr<TunnelRecord> record;
  if (token && !token->empty())
    record = service->records().findByProjectId(*token, WallClock::now());
  if (!record) {
    service->guesses().failed(request.peerAddress, now);
    if (page == PageKind::dashboard) {
      co_return co_await html(connection, 404,
                              messagePage("No such tunnel",
                                          "No tunnel has this token. The dashboard link of a "
                                          "tunnel works while the tunnel runs and for a while "
                                          "after it stops; check that the whole link was "
                                          "copied."),
                              kNoStore);
    }
    co_return co_await jsonError(connection, 404, "no tunnel has this token");
  }

  if (page == PageKind::dashboard) {
    co_return co_await html(connection, 200, std::string(kDashboardHtml), kNoStore);
  }
  if (page == PageKind::dashboardEvents) {
    // An open-ended stream has no head of its own to answer a HEAD with.
    if (request.method != "GET") co_return co_await methodNotAllowed(connection, "GET");
    co_return co_await serveFeed(service, std::move(record), connection);
  }
  if (page == PageKind::dashboardExchange) {
    auto id = exchangeId(request);
    const RecordedExchange* exchange = id ? record->find(*id) : nullptr;
    if (!exchange) co_return co_await jsonError(connection, 404, "no such exchange is recorded");
    co_return co_await json(connection, 200, exchangeDetailJson(*exchange));
  }
  co_return co_await serveReplay(service, std::move(record), request, connection);
}

asio::awaitable<PageOutcome> serveAccount(std::shared_ptr<Service> service,
                                          const PageRequest& request, PageConnection& connection) {
  const ServiceView view = serviceView(*service, request);
  const ApiKeys* keys = service->apiKeys();
  if (isRead(request) || (request.method == "POST" && !keys)) {
    co_return co_await html(connection, 200, accountPage(view, AccountResult::form, {}), kNoStore);
  }
  if (request.method != "POST") co_return co_await methodNotAllowed(connection, "GET, HEAD, POST");

  const auto now = std::chrono::steady_clock::now();
  if (auto wait = service->guesses().blocked(request.peerAddress, now)) {
    co_return co_await tooManyGuesses(connection, *wait, true);
  }
  const std::string key = formValue(request.body, "api_key").value_or("");
  if (key.empty() || !keys->allows(key)) {
    service->guesses().failed(request.peerAddress, now);
    co_return co_await html(connection, 403, accountPage(view, AccountResult::refused, {}),
                            kNoStore);
  }
  std::vector<AccountTunnel> tunnels;
  for (const auto& record : service->records().liveWithApiKey(key)) {
    const TunnelFacts& facts = record->facts();
    // The key's holder registered these tunnels, so the page may show their
    // dashboard links; it is answered to a POST and never stored.
    tunnels.push_back(AccountTunnel{facts.name, facts.publicUrl, facts.localPort, facts.registered,
                                    "/dashboard?token=" + facts.projectId});
  }
  co_return co_await html(connection, 200, accountPage(view, AccountResult::listed, tunnels),
                          kNoStore);
}

}  // namespace

asio::awaitable<PageOutcome> servePage(std::shared_ptr<Service> service,
                                       const ClusterMembership* membership, PageRequest request,
                                       PageKind page, PageConnection& connection) {
  switch (page) {
    case PageKind::dashboard:
    case PageKind::dashboardEvents:
    case PageKind::dashboardExchange:
    case PageKind::dashboardReplay:
      co_return co_await serveDashboard(service, request, page, connection);
    case PageKind::account:
      co_return co_await serveAccount(service, request, connection);
    default:
      break;
  }
  if (!isRead(request)) co_return co_await methodNotAllowed(connection, "GET, HEAD");
  switch (page) {
    case PageKind::landing:
      co_return co_await html(connection, 200, landingPage(serviceView(*service, request)));
    case PageKind::health: {
      // A node of a cluster also says whether it reaches the shared
      // registry; without it, its own tunnels still serve, so it stays
      // healthy for a load balancer.
      std::string text = "ok\n";
      if (membership) {
        const Cluster& cluster = membership->cluster();
        text += "node: " + cluster.nodeAddress() + "\n";
        text += cluster.redisUp() ? std::string("redis: reachable\n")
                                  : "redis: unreachable (" + cluster.redisError() + ")\n";
      }
      co_return co_await answer(connection, 200, baseHeaders("text/plain; charset=utf-8", kNoStore),
                                std::move(text));
    }
    case PageKind::metrics: {
      std::string text = service->metrics().format(
          service->tunnelCount(), service->linkBacklogBytes(), service->bodyBudget().held());
      if (membership) {
        const Cluster& cluster = membership->cluster();
        text += "# HELP brivvo_cluster_redis_up Whether this node reaches the shared registry.\n"
                "# TYPE brivvo_cluster_redis_up gauge\n"
                "brivvo_cluster_redis_up " +
                std::string(cluster.redisUp() ? "1" : "0") + "\n";
        text = withLabel(text, "node", cluster.nodeAddress());
      }
      co_return co_await answer(
          connection, 200, baseHeaders("text/plain; version=0.0.4; charset=utf-8", kNoStore),
          std::move(text));
    }
    case PageKind::dashboardScript:
      co_return co_await answer(connection, 200,
                                baseHeaders("text/javascript; charset=utf-8", kRevalidate),
                                std::string(kDashboardScript));
    case PageKind::stylesheet:
      co_return co_await answer(connection, 200,
                                baseHeaders("text/css; charset=utf-8", kRevalidate),
                                std::string(kStylesheet));
    case PageKind::icon:
      co_return co_await answer(connection, 200, baseHeaders("image/svg+xml", kRevalidate),
                                std::string(kIcon));
    case PageKind::favicon: {
      HeaderLines lines = baseHeaders("text/plain; charset=utf-8", kRevalidate);
      lines.emplace_back("Location", std::string(kIconPath));
      co_return co_await answer(connection, 301, std::move(lines), "");
    }
    default:
      break;
  }
  const std::string path = request.target.substr(0, request.target.find('?'));
  co_return co_await html(
      connection, 404, messagePage("404 Not Found", "This service has no page at " + path + "."));
}

}  // namespace brivvo::server
