#include "server/exchange/exchange_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brivvo::server {
namespace {

using Act = ExchangeAction::Kind;
using Ev = ExchangeEvent;
using EvKind = ExchangeEvent::Kind;

constexpr std::uint64_t kMaxBody = 1000;
constexpr std::uint64_t kMaxFrame = 100;

ExchangeStart plainGet() {
  ExchangeStart start;
  start.keepAlive = true;
  start.maxBody = kMaxBody;
  start.requestTimeout = std::chrono::milliseconds(250);
  return start;
}

ExchangeStart withBody(std::optional<std::uint64_t> length, std::uint64_t maxFrame = 0) {
  ExchangeStart start = plainGet();
  start.hasBody = true;
  start.length = length;
  start.maxFrame = maxFrame;
  return start;
}

// One step: what comes, the action it must lead to, and what else that
// action must say.
struct Step {
  ExchangeEvent event;
  Act expected;
  std::function<void(const ExchangeAction&)> check = nullptr;
};

ExchangeAction play(ExchangeStart start, const std::vector<Step>& steps,
                    std::uint64_t budget = 1u << 20) {
  BodyBudget bodies(budget);
  ExchangeMachine machine(std::move(start), bodies);
  ExchangeAction last;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    last = machine.resume(steps[i].event);
    EXPECT_EQ(static_cast<int>(last.kind), static_cast<int>(steps[i].expected)) << "step " << i;
    if (last.kind != steps[i].expected) return last;
    if (steps[i].check) steps[i].check(last);
  }
  return last;
}

Ev start() { return Ev::of(EvKind::start); }
Ev opened() { return Ev::of(EvKind::opened); }
Ev done() { return Ev::of(EvKind::done); }
Ev notWritten() { return Ev::of(EvKind::notWritten); }

auto outcome(ExchangeEnd end, int status, std::uint64_t bytes, bool again) {
  return [=](const ExchangeAction& action) {
    EXPECT_EQ(action.outcome.end, end);
    EXPECT_EQ(action.outcome.status, status);
    EXPECT_EQ(action.outcome.bytes, bytes);
    EXPECT_EQ(action.outcome.again, again);
  };
}

auto pageOf(int status, bool keepAlive, std::string_view says = {}) {
  return [=](const ExchangeAction& action) {
    EXPECT_EQ(action.status, status);
    EXPECT_EQ(action.keepAlive, keepAlive);
    EXPECT_NE(action.text.find(says), std::string::npos) << action.text;
  };
}

auto reads(std::uint64_t bytes) {
  return [=](const ExchangeAction& action) { EXPECT_EQ(action.bytes, bytes); };
}

TEST(ExchangeMachine, AWholeAnswerToARequestWithoutBody) {
  play(plainGet(), {
                       {start(), Act::open,
                        [](const ExchangeAction& a) { EXPECT_FALSE(a.bodyFollows); }},
                       {opened(), Act::awaitAnswer},
                       {Ev::answerWhole(200), Act::writeAnswer,
                        [](const ExchangeAction& a) { EXPECT_TRUE(a.keepAlive); }},
                       {Ev::written(5), Act::done, outcome(ExchangeEnd::answered, 200, 5, true)},
                   });
}

TEST(ExchangeMachine, ABodyHeldWholeIsClaimedReadAfterContinueAndSentWithItsRequest) {
  ExchangeStart asked = withBody(300);
  asked.expectsContinue = true;
  BodyBudget bodies(1000);
  ExchangeMachine machine(asked, bodies);
  EXPECT_EQ(machine.resume(start()).kind, Act::writeContinue);
  // Claimed before a byte is read.
  EXPECT_EQ(bodies.held(), 300u);
  ExchangeAction read = machine.resume(Ev::written(0));
  ASSERT_EQ(read.kind, Act::readBody);
  EXPECT_EQ(read.bytes, 300u);
  EXPECT_EQ(machine.resume(Ev::bodyRead(120, false)).bytes, 180u);
  ExchangeAction open = machine.resume(Ev::bodyRead(180, true));
  ASSERT_EQ(open.kind, Act::open);
  EXPECT_FALSE(open.bodyFollows);
  EXPECT_EQ(machine.resume(opened()).kind, Act::awaitAnswer);
  ExchangeAction write = machine.resume(Ev::answerWhole(201));
  // The body was read whole: the connection may go on.
  EXPECT_TRUE(write.keepAlive);
  EXPECT_EQ(machine.resume(Ev::written(0)).outcome.bodyUnread, false);
  EXPECT_EQ(bodies.held(), 300u);
}

TEST(ExchangeMachine, TheClaimGoesWithTheExchange) {
  BodyBudget bodies(1000);
  {
    ExchangeMachine machine(withBody(300), bodies);
    machine.resume(start());
    EXPECT_EQ(bodies.held(), 300u);
  }
  EXPECT_EQ(bodies.held(), 0u);
}

TEST(ExchangeMachine, RefusalsBeforeTheBodyIsRead) {
  // Past the body limit by its declared length.
  play(withBody(kMaxBody + 1), {
                                   {start(), Act::writePage, pageOf(413, false, "exceeds 1000")},
                                   {Ev::written(40), Act::done,
                                    [](const ExchangeAction& a) {
                                      EXPECT_EQ(a.outcome.status, 413);
                                      EXPECT_TRUE(a.outcome.bodyUnread);
                                      EXPECT_FALSE(a.outcome.reachedTunnel);
                                    }},
                               });
  // Past the service's budget, with or without a body of its own.
  play(plainGet(), {{start(), Act::writePage, pageOf(503, false)}}, /*budget=*/0);
  play(withBody(600),
       {
           {start(), Act::writePage,
            [](const ExchangeAction& a) {
              EXPECT_EQ(a.status, 503);
              EXPECT_EQ(a.retryAfter, 1);
              EXPECT_FALSE(a.keepAlive);
            }},
           {Ev::written(60), Act::done, outcome(ExchangeEnd::answered, 503, 60, false)},
       },
       /*budget=*/500);
}

TEST(ExchangeMachine, ABodyOfUnknownLengthClaimsEachPieceBeforeItIsRead) {
  BodyBudget bodies(100'000);
  ExchangeMachine machine(withBody(std::nullopt), bodies);
  ExchangeAction read = machine.resume(start());
  ASSERT_EQ(read.kind, Act::readBody);
  // Room for a piece, and one byte past the limit to tell a body too large.
  EXPECT_EQ(read.bytes, kMaxBody + 1);
  EXPECT_EQ(bodies.held(), kMaxBody + 1);
  read = machine.resume(Ev::bodyRead(10, false));
  EXPECT_EQ(read.bytes, kMaxBody + 1 - 10);
  EXPECT_EQ(bodies.held(), kMaxBody + 1);
  EXPECT_EQ(machine.resume(Ev::bodyRead(5, true)).kind, Act::open);
  // What was held, not the room asked for.
  EXPECT_EQ(bodies.held(), 15u);

  // One byte too many is a body too large; a claim the budget cannot give
  // is a busy service.
  play(withBody(std::nullopt), {{start(), Act::readBody},
                                {Ev::bodyRead(kMaxBody + 1, false), Act::writePage,
                                 pageOf(413, false)}});
  play(withBody(std::nullopt), {{start(), Act::writePage, pageOf(503, false)}}, /*budget=*/500);
}

TEST(ExchangeMachine, ABodyThatBreaksWhileHeldWhole) {
  play(withBody(std::nullopt),
       {{start(), Act::readBody},
        {Ev::bodyMalformed("bad chunk"), Act::writePage, pageOf(400, false, "(bad chunk)")},
        {Ev::written(10), Act::done, outcome(ExchangeEnd::answered, 400, 10, false)}});
  // A visitor that goes away before its body is in is not answered at all.
  play(withBody(50), {{start(), Act::readBody},
                      {Ev::of(EvKind::visitorGone), Act::done,
                       outcome(ExchangeEnd::abandoned, 0, 0, false)}});
}

TEST(ExchangeMachine, AStreamedBodyGoesAPieceAtATimeUnderCredit) {
  ExchangeStart upload = withBody(std::nullopt, kMaxFrame);
  upload.expectsContinue = true;
  play(upload, {
                   {start(), Act::open,
                    [](const ExchangeAction& a) {
                      EXPECT_TRUE(a.bodyFollows);
                      EXPECT_FALSE(a.length);
                    }},
                   {opened(), Act::writeContinue},
                   {Ev::written(0), Act::awaitCredit},
                   // No more than the credit, nor than a frame.
                   {Ev::credit(40), Act::readBody, reads(40)},
                   {Ev::bodyRead(40, false), Act::sendPiece},
                   {Ev::of(EvKind::sent), Act::awaitCredit},
                   {Ev::credit(5000), Act::readBody, reads(kMaxFrame)},
                   {Ev::bodyRead(0, false), Act::awaitCredit},
                   {Ev::credit(5000), Act::readBody},
                   {Ev::bodyRead(30, true), Act::sendPiece},
                   {Ev::of(EvKind::sent), Act::endBody},
                   {done(), Act::awaitAnswer},
                   {Ev::answerWhole(200), Act::writeAnswer,
                    [](const ExchangeAction& a) { EXPECT_TRUE(a.keepAlive); }},
                   {Ev::written(2), Act::done, outcome(ExchangeEnd::answered, 200, 2, true)},
               });
  // A known length too long for one frame streams too, and is told.
  play(withBody(kMaxFrame + 1, kMaxFrame),
       {{start(), Act::open, [](const ExchangeAction& a) {
           EXPECT_TRUE(a.bodyFollows);
           EXPECT_EQ(a.length, kMaxFrame + 1);
         }}});
  // One that fits a frame goes whole with its request.
  play(withBody(kMaxFrame, kMaxFrame),
       {{start(), Act::readBody, reads(kMaxFrame)},
        {Ev::bodyRead(kMaxFrame, true), Act::open,
         [](const ExchangeAction& a) { EXPECT_FALSE(a.bodyFollows); }}});
}

TEST(ExchangeMachine, AStreamedBodyThatCannotGoOn) {
  const ExchangeStart upload = withBody(std::nullopt, kMaxFrame);
  // The client takes nothing within the limit.
  play(upload, {{start(), Act::open},
                {opened(), Act::awaitCredit},
                {Ev::of(EvKind::stalled), Act::leaveLink,
                 [](const ExchangeAction& a) { EXPECT_TRUE(a.cancel); }},
                {done(), Act::writePage, pageOf(504, false, "within 250 ms")},
                {Ev::written(10), Act::done, [](const ExchangeAction& a) {
                   EXPECT_EQ(a.outcome.status, 504);
                   EXPECT_TRUE(a.outcome.bodyUnread);
                   EXPECT_TRUE(a.outcome.reachedTunnel);
                 }}});
  // Past the body limit while it streams.
  play(upload, {{start(), Act::open},
                {opened(), Act::awaitCredit},
                {Ev::credit(kMaxFrame), Act::readBody},
                {Ev::bodyRead(kMaxBody + 1, false), Act::leaveLink},
                {done(), Act::writePage, pageOf(413, false)}});
  // Broken framing, and a visitor gone mid-body.
  play(upload, {{start(), Act::open},
                {opened(), Act::awaitCredit},
                {Ev::credit(kMaxFrame), Act::readBody},
                {Ev::bodyMalformed("bad chunk size"), Act::leaveLink},
                {done(), Act::writePage, pageOf(400, false, "bad chunk size")}});
  play(upload, {{start(), Act::open},
                {opened(), Act::awaitCredit},
                {Ev::credit(kMaxFrame), Act::readBody},
                {Ev::of(EvKind::visitorGone), Act::leaveLink,
                 [](const ExchangeAction& a) { EXPECT_TRUE(a.cancel); }},
                {done(), Act::done, outcome(ExchangeEnd::abandoned, 0, 0, false)}});
  // The answer came first, or the link took no more: the rest of the body
  // stays unread, so the connection cannot serve another request.
  auto unreadAfterAnswer = [](const ExchangeAction& a) { EXPECT_FALSE(a.keepAlive); };
  play(upload, {{start(), Act::open},
                {opened(), Act::awaitCredit},
                {Ev::of(EvKind::creditEnded), Act::awaitAnswer},
                {Ev::answerWhole(413), Act::writeAnswer, unreadAfterAnswer},
                {Ev::written(0), Act::done,
                 [](const ExchangeAction& a) { EXPECT_TRUE(a.outcome.bodyUnread); }}});
  play(upload, {{start(), Act::open},
                {opened(), Act::awaitCredit},
                {Ev::credit(kMaxFrame), Act::readBody},
                {Ev::bodyRead(10, false), Act::sendPiece},
                {Ev::of(EvKind::notSent), Act::awaitAnswer},
                {Ev::answerWhole(413), Act::writeAnswer, unreadAfterAnswer}});
}

TEST(ExchangeMachine, WhatTheVisitorIsToldWhenNoResponseComes) {
  struct Case {
    AnswerFailure failure;
    int status;
    std::string_view says;
  };
  for (const Case& c : {Case{AnswerFailure::clientError, 502, "could not get an answer"},
                        Case{AnswerFailure::linkEnded, 502, "(the link broke)"},
                        Case{AnswerFailure::timedOut, 504, "within 250 ms"},
                        Case{AnswerFailure::refused, 400, "the link broke"},
                        Case{AnswerFailure::busy, 503, "busy (the link broke)"}}) {
    SCOPED_TRACE(c.status);
    // Refused as it is opened: nothing to take back from the link.
    play(plainGet(),
         {{start(), Act::open},
          {Ev::failed(c.failure, "the link broke"), Act::writePage,
           [&](const ExchangeAction& a) {
             pageOf(c.status, true, c.says)(a);
             EXPECT_EQ(a.retryAfter.has_value(), c.failure == AnswerFailure::busy);
           }},
          {Ev::written(9), Act::done, [&](const ExchangeAction& a) {
             EXPECT_TRUE(a.outcome.reachedTunnel);
             EXPECT_EQ(a.outcome.status, c.status);
           }}});
    // Failed while answered: the client is told to stop first.
    play(plainGet(), {{start(), Act::open},
                      {opened(), Act::awaitAnswer},
                      {Ev::failed(c.failure, "the link broke"), Act::leaveLink,
                       [](const ExchangeAction& a) { EXPECT_TRUE(a.cancel); }},
                      {done(), Act::writePage, pageOf(c.status, true, c.says)}});
  }
  for (const int status : {0, 101, 199, 1000}) {
    play(plainGet(), {{start(), Act::open},
                      {opened(), Act::awaitAnswer},
                      {Ev::answerWhole(status), Act::leaveLink},
                      {done(), Act::writePage,
                       pageOf(502, true, std::to_string(status) + ", which is not a final")}});
  }
}

TEST(ExchangeMachine, AStreamedAnswerFramedByItsLength) {
  play(plainGet(), {{start(), Act::open},
                    {opened(), Act::awaitAnswer},
                    // Pieces are there already: the head goes with them.
                    {Ev::answerHead(200, 10, true), Act::awaitPieces},
                    {Ev::pieces(6, false), Act::writePieces,
                     [](const ExchangeAction& a) {
                       EXPECT_TRUE(a.withHead);
                       EXPECT_EQ(a.framing, BodyFraming::length);
                       EXPECT_EQ(a.bytes, 10u);
                       EXPECT_FALSE(a.lastChunk);
                     }},
                    {Ev::written(6), Act::awaitPieces},
                    // Only what is left of the length goes.
                    {Ev::pieces(9, true), Act::writePieces,
                     [](const ExchangeAction& a) {
                       EXPECT_FALSE(a.withHead);
                       EXPECT_EQ(a.bytes, 4u);
                     }},
                    {Ev::written(4), Act::awaitPieces},
                    {Ev::bodyEnded(), Act::leaveLink,
                     [](const ExchangeAction& a) { EXPECT_FALSE(a.cancel); }},
                    {done(), Act::done, outcome(ExchangeEnd::answered, 200, 10, true)}});
  // Short of its length: the visitor must not take it for whole.
  play(plainGet(), {{start(), Act::open},
                    {opened(), Act::awaitAnswer},
                    {Ev::answerHead(200, 10, false), Act::writeHead},
                    {Ev::written(0), Act::awaitPieces},
                    {Ev::pieces(5, false), Act::writePieces},
                    {Ev::written(5), Act::awaitPieces},
                    {Ev::bodyEnded(), Act::leaveLink},
                    {done(), Act::done, [](const ExchangeAction& a) {
                       EXPECT_EQ(a.outcome.end, ExchangeEnd::brokenOff);
                       EXPECT_EQ(a.outcome.error, "the body came short of its length");
                       EXPECT_FALSE(a.outcome.again);
                       EXPECT_FALSE(a.outcome.visitorLeft);
                     }}});
}

TEST(ExchangeMachine, AStreamedAnswerOfUnknownLength) {
  // In chunks, the last one with the final pieces when the end came with them ...
  play(plainGet(), {{start(), Act::open},
                    {opened(), Act::awaitAnswer},
                    {Ev::answerHead(200, std::nullopt, false), Act::writeHead,
                     [](const ExchangeAction& a) {
                       EXPECT_EQ(a.framing, BodyFraming::chunked);
                       EXPECT_TRUE(a.keepAlive);
                     }},
                    {Ev::written(0), Act::awaitPieces},
                    {Ev::pieces(5, false), Act::writePieces,
                     [](const ExchangeAction& a) { EXPECT_FALSE(a.lastChunk); }},
                    {Ev::written(5), Act::awaitPieces},
                    {Ev::pieces(3, true), Act::writePieces,
                     [](const ExchangeAction& a) { EXPECT_TRUE(a.lastChunk); }},
                    {Ev::written(3), Act::awaitPieces},
                    {Ev::bodyEnded(), Act::leaveLink},
                    {done(), Act::done, outcome(ExchangeEnd::answered, 200, 8, true)}});
  // ... else on its own once the end came.
  play(plainGet(), {{start(), Act::open},
                    {opened(), Act::awaitAnswer},
                    {Ev::answerHead(200, std::nullopt, false), Act::writeHead},
                    {Ev::written(0), Act::awaitPieces},
                    {Ev::pieces(5, false), Act::writePieces},
                    {Ev::written(5), Act::awaitPieces},
                    {Ev::bodyEnded(), Act::leaveLink},
                    {done(), Act::writeLastChunk},
                    {Ev::written(0), Act::done, outcome(ExchangeEnd::answered, 200, 5, true)}});
  // A visitor that knows no chunks reads to the close.
  ExchangeStart old = plainGet();
  old.framesPieces = false;
  play(old, {{start(), Act::open},
             {opened(), Act::awaitAnswer},
             {Ev::answerHead(200, std::nullopt, false), Act::writeHead,
              [](const ExchangeAction& a) {
                EXPECT_EQ(a.framing, BodyFraming::untilClose);
                EXPECT_FALSE(a.keepAlive);
              }},
             {Ev::written(0), Act::awaitPieces},
             {Ev::bodyEnded(), Act::leaveLink},
             {done(), Act::done, outcome(ExchangeEnd::answered, 200, 0, false)}});
}

TEST(ExchangeMachine, AStreamedAnswerThatBreaksOff) {
  // Broken off by the client's side: the visitor sees it incomplete.
  play(plainGet(), {{start(), Act::open},
                    {opened(), Act::awaitAnswer},
                    {Ev::answerHead(200, std::nullopt, false), Act::writeHead},
                    {Ev::written(0), Act::awaitPieces},
                    {Ev::bodyEnded("EOF"), Act::leaveLink},
                    {done(), Act::done, [](const ExchangeAction& a) {
                       EXPECT_EQ(a.outcome.end, ExchangeEnd::brokenOff);
                       EXPECT_EQ(a.outcome.error, "the body broke off: EOF");
                       EXPECT_FALSE(a.outcome.again);
                     }}});
  // The visitor went away: the client stops, and it is no fault of the
  // tunnel's.
  for (const bool atHead : {true, false}) {
    std::vector<Step> steps{{start(), Act::open},
                            {opened(), Act::awaitAnswer},
                            {Ev::answerHead(200, std::nullopt, false), Act::writeHead}};
    if (!atHead) {
      steps.push_back({Ev::written(0), Act::awaitPieces});
      steps.push_back({Ev::pieces(5, false), Act::writePieces});
    }
    steps.push_back(
        {notWritten(), Act::leaveLink, [](const ExchangeAction& a) { EXPECT_TRUE(a.cancel); }});
    steps.push_back({done(), Act::done, [](const ExchangeAction& a) {
                       EXPECT_EQ(a.outcome.end, ExchangeEnd::brokenOff);
                       EXPECT_TRUE(a.outcome.visitorLeft);
                       EXPECT_FALSE(a.outcome.again);
                     }});
    play(plainGet(), steps);
  }
  // The link ended with pieces held before the head went: nothing of it
  // reached the visitor.
  play(plainGet(), {{start(), Act::open},
                    {opened(), Act::awaitAnswer},
                    {Ev::answerHead(200, 10, true), Act::awaitPieces},
                    {Ev::bodyEnded("the tunnel's link ended"), Act::leaveLink},
                    {done(), Act::done, [](const ExchangeAction& a) {
                       EXPECT_EQ(a.outcome.end, ExchangeEnd::brokenOff);
                       EXPECT_EQ(a.outcome.bytes, 0u);
                     }}});
}

TEST(ExchangeMachine, AStreamedAnswerWithoutBodyStopsTheClientAndWritesItsHead) {
  for (const int status : {204, 304}) {
    play(plainGet(), {{start(), Act::open},
                      {opened(), Act::awaitAnswer},
                      {Ev::answerHead(status, std::nullopt, true), Act::leaveLink,
                       [](const ExchangeAction& a) { EXPECT_TRUE(a.cancel); }},
                      {done(), Act::writeHead,
                       [](const ExchangeAction& a) { EXPECT_EQ(a.framing, BodyFraming::none); }},
                      {Ev::written(0), Act::done, outcome(ExchangeEnd::answered, status, 0, true)}});
  }
  ExchangeStart head = plainGet();
  head.headOnly = true;
  play(head, {{start(), Act::open},
              {opened(), Act::awaitAnswer},
              {Ev::answerHead(200, 10, false), Act::leaveLink},
              {done(), Act::writeHead},
              {notWritten(), Act::done, [](const ExchangeAction& a) {
                 EXPECT_EQ(a.outcome.end, ExchangeEnd::brokenOff);
                 EXPECT_TRUE(a.outcome.visitorLeft);
               }}});
}

TEST(ExchangeMachine, APageTheVisitorDidNotTakeEndsTheConnection) {
  play(plainGet(), {{start(), Act::open},
                    {Ev::failed(AnswerFailure::busy, "x"), Act::writePage},
                    {notWritten(), Act::done, outcome(ExchangeEnd::answered, 503, 0, false)}});
  ExchangeStart head = plainGet();
  head.headOnly = true;
  play(head, {{start(), Act::open},
              {Ev::failed(AnswerFailure::busy, "x"), Act::writePage},
              {Ev::written(80), Act::done, outcome(ExchangeEnd::answered, 503, 0, true)}});
}

}  // namespace
}  // namespace brivvo::server
