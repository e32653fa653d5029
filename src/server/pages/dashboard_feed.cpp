// The dashboard's live feed: a snapshot of the tunnel's record, then its
// changes in batches, as Server-Sent Events on one open-ended response.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/wakeup.h"
#include "server/pages/page_answers.h"
#include "server/pages/page_handlers.h"
#include "server/registry/service.h"
#include "util/deadline.h"

namespace brivvo::server::pages_detail {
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

}  // namespace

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
  // A copy, not moved in: GCC 12 destroys a coroutine argument moved in from
  // a local twice.
  const bool begun = co_await connection.beginStream(200, lines);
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

}  // namespace brivvo::server::pages_detail
