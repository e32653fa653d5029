// An exchange given up (its link ended, or it timed out) while its answer's
// body was on its way to the visitor: what was lost must show as a body
// that broke off, and a body that had all gone on stays whole. And an
// upload's wait for the client's credit.

#include "server/link/link_exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "util/deadline.h"

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;

struct AnsweredExchange {
  boost::asio::io_context io;
  LinkExchange exchange{io.get_executor(), 7, protocol::StreamingOffer{}, nullptr, false};
  std::shared_ptr<const protocol::Bytes> bytes = std::make_shared<const protocol::Bytes>(16, 'x');

  AnsweredExchange() {
    LinkAnswer head;
    head.status = 200;
    head.bodyFollows = true;
    exchange.answered(std::move(head));
  }
  void piece() { ASSERT_TRUE(exchange.bodyPiece({bytes, protocol::ByteView(*bytes), false})); }
};

TEST(LinkExchange, GivingUpWhilePiecesAreHeldBreaksTheBodyOffEvenAfterItsEnd) {
  struct Case {
    const char* what;
    bool ended;      // the body's end had come
    bool taken;      // the visitor's writer had taken every piece
    bool brokenOff;  // what the visitor must be told
  };
  const Case cases[] = {
      {"mid-body, pieces held", false, false, true},
      {"mid-body, nothing held", false, true, true},
      {"ended, pieces still held", true, false, true},
      {"ended, every piece taken", true, true, false},
  };
  for (const Case& c : cases) {
    AnsweredExchange e;
    e.piece();
    e.piece();
    if (c.ended) e.exchange.bodyEnded("");
    if (c.taken) {
      while (e.exchange.body().tryTake()) {
      }
    }
    e.exchange.abort(AnswerFailure::linkEnded, "the tunnel's link ended");
    EXPECT_EQ(e.exchange.bodyError().has_value(), c.brokenOff) << c.what;
    if (c.brokenOff) {
      EXPECT_EQ(*e.exchange.bodyError(), "the tunnel's link ended") << c.what;
    }
    EXPECT_TRUE(e.exchange.body().finished()) << c.what;
    EXPECT_FALSE(e.exchange.body().tryTake()) << c.what;
  }
}

// A reason the client gave stays the reason.
TEST(LinkExchange, TheClientsReasonOutlivesALaterAbort) {
  AnsweredExchange e;
  e.piece();
  e.exchange.bodyEnded("read body: connection reset");
  e.exchange.abort(AnswerFailure::linkEnded, "the tunnel's link ended");
  ASSERT_TRUE(e.exchange.bodyError().has_value());
  EXPECT_EQ(*e.exchange.bodyError(), "read body: connection reset");
}

boost::asio::awaitable<bool> awaitCredit(std::shared_ptr<LinkExchange> exchange,
                                         std::chrono::milliseconds limit) {
  co_return co_await exchange->awaitRequestCredit(limit);
}

// An upload waiting for credit: a grant that comes in the same turn as the
// stall limit expires still counts, and the upload goes on; with no grant
// the upload is given up as stalled. Both timers expire while nothing runs,
// and the grant's 1 ms before the limit, so they run in one pass in that
// order, as a grant read in the same pass as the limit's expiry would.
TEST(LinkExchange, AGrantInTheTurnTheStallLimitExpiresStillCounts) {
  constexpr std::chrono::milliseconds kStallLimit = 20ms;
  for (const bool granted : {true, false}) {
    boost::asio::io_context io;
    auto exchange = std::make_shared<LinkExchange>(io.get_executor(), 9, protocol::StreamingOffer{},
                                                   nullptr, /*bodyFollows=*/true);
    exchange->spendRequestCredit(exchange->requestCreditLeft());
    // Armed before the wait, so it expires first.
    std::optional<Deadline> grant;
    if (granted) {
      grant.emplace(io.get_executor(), kStallLimit - 1ms,
                    [weak = std::weak_ptr<LinkExchange>(exchange)] {
                      if (auto waiting = weak.lock()) waiting->grantRequest(4096);
                    });
    }
    std::optional<bool> goesOn;
    boost::asio::co_spawn(io, awaitCredit(exchange, kStallLimit),
                          [&](std::exception_ptr, bool result) { goesOn = result; });
    io.poll();  // the wait begins, and its limit with it
    ASSERT_FALSE(goesOn.has_value());
    ASSERT_FALSE(grant && grant->expired()) << "the grant came before the wait began";
    std::this_thread::sleep_for(kStallLimit + 10ms);
    io.run_for(2s);
    ASSERT_TRUE(goesOn.has_value()) << "granted " << granted;
    EXPECT_EQ(*goesOn, granted) << "granted " << granted;
    EXPECT_EQ(exchange->stalled(), !granted) << "granted " << granted;
  }
}

}  // namespace
}  // namespace brivvo::server
