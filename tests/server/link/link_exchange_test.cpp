// An exchange given up (its link ended, or it timed out) while its answer's
// body was on its way to the visitor: what was lost must show as a body
// that broke off, and a body that had all gone on stays whole.

#include "server/link/link_exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>


namespace brivvo::server {
namespace {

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

}  // namespace
}  // namespace brivvo::server
