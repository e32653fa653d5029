// A replay: a recorded request sent through its tunnel again, as its
// visitor's request went, and recorded on the dashboard as a new exchange.

#include <algorithm>

#include "server/exchange/public_exchange.h"
#include "server/pages/page_answers.h"
#include "server/pages/page_handlers.h"
#include "server/registry/service.h"

namespace brivvo::server::pages_detail {
namespace {

namespace asio = boost::asio;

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

}  // namespace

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
  auto link = service->linkFor(record->facts().name);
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
  const std::string answer = "{\"id\":" + std::to_string(exchange.recordedAs()) + "}";
  co_return co_await json(connection, 200, answer);
}

}  // namespace brivvo::server::pages_detail
