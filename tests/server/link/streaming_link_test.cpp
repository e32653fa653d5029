// A link whose client took the streaming extension up answers each exchange
// by its ID: streamed answers reach the exchange piece by piece under
// credit, and whatever goes wrong with one exchange costs that exchange
// alone.

#include <gtest/gtest.h>

#include "server/link/played_link.h"
#include "server/rules/limits.h"

namespace brivvo::servertest {
namespace {

using server::AnswerFailure;
constexpr LinkSetup kStreaming{.streaming = true};
constexpr std::size_t kWindow = protocol::kInitialWindow;

TEST(StreamingLink, AnswersFindTheirExchangesByIdInAnyOrder) {
  PlayedLink played({}, kStreaming);
  auto whole = played.forward("/whole");
  auto streamed = played.forward("/streamed");
  auto failed = played.forward("/failed");
  for (std::uint64_t requestId : {1, 2, 3}) EXPECT_EQ(requestIdOf(played.nextFrame()), requestId);

  // An end with no head before it: the request failed on the client's side.
  played.send(protocol::encodeBodyEndFrame(3, "dial local: connection refused"));
  played.respondHead(2, 206);
  played.sendBody(2, "ab");
  played.respond(1, 200, "whole");
  played.sendBody(2, "cd");
  played.send(protocol::encodeBodyEndFrame(2));

  server::LinkAnswer failure = played.answer(failed);
  EXPECT_EQ(failure.failure, AnswerFailure::clientError);
  EXPECT_EQ(failure.text, "dial local: connection refused");
  server::LinkAnswer wholeAnswer = played.answer(whole);
  EXPECT_EQ(wholeAnswer.status, 200);
  EXPECT_EQ(protocol::asText(wholeAnswer.body), "whole");
  server::LinkAnswer head = played.answer(streamed);
  EXPECT_EQ(head.status, 206);
  ASSERT_TRUE(streamed.exchange->bodyFollows());
  server::LinkExchange& body = *streamed.exchange;
  ASSERT_TRUE(runUntil(played.ioc, [&] { return body.body().finished(); }));
  EXPECT_EQ(takeBody(body), "abcd");
  EXPECT_FALSE(body.bodyError());

  // Frames for exchanges that are over are dropped; the link goes on.
  played.respond(1, 200, "again");
  played.sendBody(2, "more");
  auto next = played.forward("/next");
  EXPECT_EQ(requestIdOf(played.nextFrame()), 4u);
  played.respond(4, 200, "next");
  EXPECT_EQ(protocol::asText(played.answer(next).body), "next");
  EXPECT_FALSE(played.link->ended());
}

// A client may send an answer's body up to the window it was given; one
// byte more costs that exchange, which the client is told to stop.
TEST(StreamingLink, ABodyPieceBeyondTheWindowEndsThatExchangeOnly) {
  PlayedLink played({}, kStreaming);
  auto within = played.forward("/within");
  auto beyond = played.forward("/beyond");
  played.nextFrame();
  played.nextFrame();
  played.respondHead(1, 200);
  played.respondHead(2, 200);
  played.sendBodyBytes(1, kWindow);
  played.sendBodyBytes(2, kWindow + 1);
  played.answer(within);
  played.answer(beyond);

  EXPECT_EQ(played.cancelsQueued(), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(beyond.exchange->body().finished());
  EXPECT_TRUE(beyond.exchange->bodyError().has_value());
  EXPECT_EQ(takeBody(*beyond.exchange), "");

  EXPECT_EQ(takeBody(*within.exchange).size(), kWindow);
  EXPECT_FALSE(within.exchange->body().finished());
  EXPECT_FALSE(within.exchange->bodyError());
  EXPECT_FALSE(played.link->ended());
}

// Credit comes back once the visitor has taken the bytes, never merely
// because they arrived, and what it grants the client may really send.
TEST(StreamingLink, BytesWrittenToTheVisitorAreGrantedBackAsCredit) {
  PlayedLink played({}, kStreaming);
  auto download = played.forward("/download");
  played.nextFrame();
  played.respondHead(1, 200);
  played.sendBodyBytes(1, kWindow);
  played.answer(download);
  server::LinkExchange& exchange = *download.exchange;
  ASSERT_TRUE(runUntil(played.ioc, [&] { return exchange.body().heldBytes() >= kWindow; }));
  played.ioc.poll();
  EXPECT_TRUE(played.framesOf(protocol::kFrameWindow).empty()) << "nothing granted on arrival";

  const std::size_t taken = takeBody(exchange).size();
  ASSERT_EQ(taken, kWindow);
  played.link->answerWritten(exchange, taken);
  const Frame grantFrame = played.nextFrame();
  ASSERT_EQ(grantFrame.type, protocol::kFrameWindow);
  auto grant = protocol::decodeWindowPayload(grantFrame.payload);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->kind, protocol::FlowKind::exchange);
  EXPECT_EQ(grant->flowId, 1u);
  EXPECT_GE(grant->increment, kWindow);

  played.sendBodyBytes(1, grant->increment);
  ASSERT_TRUE(
      runUntil(played.ioc, [&] { return exchange.body().heldBytes() >= grant->increment; }));
  EXPECT_EQ(takeBody(exchange).size(), grant->increment);
  EXPECT_FALSE(exchange.bodyError());
  EXPECT_TRUE(played.cancelsQueued().empty());
}

// The client is told to stop an exchange the public side has given up, and
// only while it may still be sending something for it.
TEST(StreamingLink, ACancelGoesOnlyToAnExchangeTheClientMayStillBeAnswering) {
  enum class Then { visitorLeavesMidBody, visitorLeavesAfterTheEnd, timeIsUp };
  struct Case {
    const char* what;
    Then then;
    bool cancel;
  };
  const Case cases[] = {
      {"the visitor left mid-body", Then::visitorLeavesMidBody, true},
      {"the visitor left after the body's end", Then::visitorLeavesAfterTheEnd, false},
      {"no answer within the limit", Then::timeIsUp, true},
  };
  for (const Case& c : cases) {
    PlayedLink played({}, kStreaming);
    auto exchange = played.forward("/", c.then == Then::timeIsUp ? 20ms : 2s);
    played.nextFrame();
    if (c.then == Then::timeIsUp) {
      EXPECT_EQ(played.answer(exchange).failure, AnswerFailure::timedOut) << c.what;
    } else {
      played.respondHead(1, 200);
      played.sendBody(1, "piece");
      if (c.then == Then::visitorLeavesAfterTheEnd) played.send(protocol::encodeBodyEndFrame(1));
      played.answer(exchange);
      ASSERT_TRUE(runUntil(played.ioc, [&] { return exchange.exchange->body().heldBytes() > 0; }));
      played.link->closeExchange(*exchange.exchange, /*cancel=*/true);
    }
    EXPECT_EQ(played.cancelsQueued(),
              c.cancel ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{})
        << c.what;
  }
}

// A response head past the bound the service announced costs its own
// request a 502, on either kind of link, and nothing more.
TEST(ResponseHead, OnePastTheBoundCostsItsOwnExchangeOnly) {
  protocol::HeaderMap tooMany;
  tooMany["X-Line"].assign(server::kResponseHeadBound.lines + 1, "v");
  struct Case {
    const char* what;
    bool streaming;
    protocol::Bytes answer;  // for request 1
    bool cancel;
  };
  const Case cases[] = {
      {"a streamed head", true, *protocol::encodeResponseHeadFrame(1, 200, tooMany), true},
      {"a whole response, streaming", true, *protocol::encodeResponseFrame(1, 200, tooMany, {}),
       false},
      {"a whole response, in order", false, *protocol::encodeResponseFrame(1, 200, tooMany, {}),
       false},
  };
  for (const Case& c : cases) {
    PlayedLink played({}, {.streaming = c.streaming});
    auto refused = played.forward("/refused");
    auto fine = played.forward("/fine");
    played.nextFrame();
    played.nextFrame();
    played.send(c.answer);
    played.respond(2, 200, "fine");

    server::LinkAnswer answer = played.answer(refused);
    EXPECT_EQ(answer.failure, AnswerFailure::clientError) << c.what;
    EXPECT_NE(answer.text.find("response head is larger"), std::string::npos) << c.what;
    EXPECT_EQ(protocol::asText(played.answer(fine).body), "fine") << c.what;
    EXPECT_EQ(played.cancelsQueued(),
              c.cancel ? std::vector<std::uint64_t>{1} : std::vector<std::uint64_t>{})
        << c.what;
    EXPECT_FALSE(played.link->ended()) << c.what;
  }
}

}  // namespace
}  // namespace brivvo::servertest
