// A link that carries every exchange whole answers in the order of its
// requests: which answer goes to which exchange, what a client that answers
// out of turn costs, what becomes of a request whose time is up, the caps on
// what a client may leave waiting, and the link's end.

#include <gtest/gtest.h>

#include "server/link/close_codes.h"
#include "server/link/played_link.h"

namespace brivvo::servertest {
namespace {

using server::AnswerFailure;

TEST(InOrderLink, AnswersGoInOrderAndAnErrorFrameAnswersTheOldest) {
  PlayedLink played;
  auto one = played.forward("/one");
  auto two = played.forward("/two");
  auto three = played.forward("/three");
  for (std::uint64_t requestId : {1, 2, 3}) {
    const Frame request = played.nextFrame();
    EXPECT_EQ(request.type, protocol::kFrameRequest);
    EXPECT_EQ(requestIdOf(request), requestId);
  }
  played.respond(1, 200, "one");
  played.send(protocol::encodeErrorFrame("dial local: connection refused"));
  played.respond(3, 201, "three");

  server::LinkAnswer first = played.answer(one);
  EXPECT_FALSE(first.failure);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(protocol::asText(first.body), "one");
  server::LinkAnswer second = played.answer(two);
  EXPECT_EQ(second.failure, AnswerFailure::clientError);
  EXPECT_EQ(second.text, "dial local: connection refused");
  server::LinkAnswer third = played.answer(three);
  EXPECT_EQ(third.status, 201);
  EXPECT_EQ(protocol::asText(third.body), "three");
  EXPECT_FALSE(played.link->ended());
}

// Any answer now could go to the wrong request, so the link ends and its
// client is told why.
TEST(InOrderLink, AnAnswerThatFitsNoRequestEndsTheLinkWith1002) {
  struct Case {
    const char* what;
    bool outstanding;  // request 1 waits for its answer
    protocol::Bytes answer;
  };
  const Case cases[] = {
      {"a response for the wrong ID", true, *protocol::encodeResponseFrame(2, 200, {}, {})},
      {"a response with none outstanding", false, *protocol::encodeResponseFrame(1, 200, {}, {})},
      {"an error with none outstanding", false, protocol::encodeErrorFrame("no")},
  };
  for (const Case& c : cases) {
    PlayedLink played;
    std::optional<PlayedLink::Forwarded> waiting;
    if (c.outstanding) {
      waiting = played.forward("/");
      played.nextFrame();
    }
    played.send(c.answer);
    ASSERT_TRUE(runUntil(played.ioc, [&] { return played.client->closeCode.has_value(); }))
        << c.what;
    EXPECT_EQ(played.client->closeCode, server::kCloseProtocol) << c.what;
    EXPECT_TRUE(played.link->ended()) << c.what;
    EXPECT_EQ(played.host.endedLinks.size(), 1u) << c.what;
    if (waiting) {
      EXPECT_EQ(played.answer(*waiting).failure, AnswerFailure::linkEnded) << c.what;
    }
    EXPECT_TRUE(runUntil(played.ioc, [&] { return *played.served; })) << c.what;
  }
}

// A visitor told 504 must not have its request reach the local server
// afterwards: one still queued is taken back, and the answers after it
// still find their requests.
TEST(InOrderLink, ARequestWhoseTimeIsUpWhileQueuedNeverReachesTheClient) {
  PlayedLink played;
  played.client->holdWrites();
  auto first = played.forward("/first");
  // The writer has taken the first request and is writing it: what comes
  // next stays in its queue.
  ASSERT_TRUE(runUntil(played.ioc, [&] { return played.client->writeHeld(); }));
  auto late = played.forward("/late", 20ms);
  EXPECT_EQ(played.answer(late).failure, AnswerFailure::timedOut);
  played.client->releaseWrites();
  auto third = played.forward("/third");

  const Frame sentFirst = played.nextFrame();
  const Frame sentThird = played.nextFrame();
  EXPECT_EQ(pathOf(sentFirst), "/first");
  EXPECT_EQ(pathOf(sentThird), "/third");
  played.respond(requestIdOf(sentFirst), 200, "first");
  played.respond(requestIdOf(sentThird), 200, "third");
  EXPECT_EQ(protocol::asText(played.answer(first).body), "first");
  EXPECT_EQ(protocol::asText(played.answer(third).body), "third");
  EXPECT_EQ(played.framesOf(protocol::kFrameRequest).size(), 2u);
  EXPECT_FALSE(played.link->ended());
}

// One already sent keeps its place: the client answers it in its turn, and
// that answer is dropped rather than given to the next request.
TEST(InOrderLink, ARequestWhoseTimeIsUpOnceSentHasItsLateAnswerDropped) {
  PlayedLink played;
  auto slow = played.forward("/slow", 20ms);
  EXPECT_EQ(requestIdOf(played.nextFrame()), 1u);
  EXPECT_EQ(played.answer(slow).failure, AnswerFailure::timedOut);
  auto next = played.forward("/next");
  EXPECT_EQ(requestIdOf(played.nextFrame()), 2u);
  played.respond(1, 200, "late");
  played.respond(2, 200, "next");
  server::LinkAnswer answer = played.answer(next);
  EXPECT_FALSE(answer.failure);
  EXPECT_EQ(protocol::asText(answer.body), "next");
  EXPECT_FALSE(played.link->ended());
}

// A client that does not read its requests costs new ones 503 while it is
// behind; one that reads and never answers loses its link.
TEST(InOrderLink, ABacklogTurnsRequestsAwayAndTooManyUnansweredEndTheLink) {
  struct Case {
    const char* what;
    std::uint64_t linkBacklog;
    std::uint32_t maxUnanswered;
    bool clientReads;
    AnswerFailure third;
    bool linkEnds;
  };
  const Case cases[] = {
      {"requests not taken", 1024, 65'536, false, AnswerFailure::busy, false},
      {"requests never answered", 64ull << 20, 2, true, AnswerFailure::linkEnded, true},
  };
  for (const Case& c : cases) {
    server::ServerOptions options;
    options.linkBacklog = c.linkBacklog;
    options.maxUnanswered = c.maxUnanswered;
    PlayedLink played(options);
    if (!c.clientReads) played.client->holdWrites();
    auto one = played.forward("/one");
    auto two = played.forward("/two");
    ASSERT_TRUE(one.exchange && two.exchange) << c.what;
    if (c.clientReads) {
      played.nextFrame();
      played.nextFrame();
    } else {
      ASSERT_TRUE(runUntil(played.ioc, [&] { return played.client->writeHeld(); })) << c.what;
    }
    auto three = played.forward("/three", 2s, protocol::Bytes(2048, 'x'));
    EXPECT_FALSE(three.exchange) << c.what;
    EXPECT_EQ(three.failure, c.third) << c.what;
    EXPECT_EQ(played.link->ended(), c.linkEnds) << c.what;
    if (c.linkEnds) {
      EXPECT_TRUE(runUntil(played.ioc, [&] { return played.client->closeCode.has_value(); }));
      EXPECT_EQ(played.client->closeCode, server::kCloseProtocol) << c.what;
      EXPECT_EQ(played.answer(one).failure, AnswerFailure::linkEnded) << c.what;
    } else {
      // Once the client catches up, requests go again.
      played.client->releaseWrites();
      played.nextFrame();
      played.nextFrame();
      EXPECT_TRUE(played.forward("/four").exchange) << c.what;
    }
  }
}

// Whatever waits on the link is answered when it ends, on either kind of
// link, and nothing more goes onto it.
TEST(LinkEnd, EveryWaitingExchangeIsAnsweredLinkEnded) {
  for (const bool streaming : {false, true}) {
    PlayedLink played({}, {.streaming = streaming});
    auto one = played.forward("/one");
    auto two = played.forward("/two");
    played.nextFrame();
    played.nextFrame();
    played.link->end("the service stops", server::kCloseGoingAway);
    played.link->end("a second end changes nothing");

    for (const PlayedLink::Forwarded* waiting : {&one, &two}) {
      server::LinkAnswer answer = played.answer(*waiting);
      EXPECT_EQ(answer.failure, AnswerFailure::linkEnded) << "streaming " << streaming;
    }
    EXPECT_EQ(played.host.endedLinks.size(), 1u);
    ASSERT_TRUE(runUntil(played.ioc, [&] { return played.client->closeCode.has_value(); }));
    EXPECT_EQ(played.client->closeCode, server::kCloseGoingAway);
    EXPECT_EQ(played.client->closeReason, "the service stops");
    auto late = played.forward("/late");
    EXPECT_FALSE(late.exchange);
    EXPECT_EQ(late.failure, AnswerFailure::linkEnded);
    EXPECT_TRUE(runUntil(played.ioc, [&] { return *played.served; }));
  }
}

}  // namespace
}  // namespace brivvo::servertest
