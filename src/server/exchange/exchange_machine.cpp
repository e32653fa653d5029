#include "server/exchange/exchange_machine.h"

#include <algorithm>
#include <utility>

namespace brivvo::server {

using Kind = ExchangeEvent::Kind;
using Act = ExchangeAction::Kind;

ExchangeEvent ExchangeEvent::written(std::uint64_t bodyBytes) {
  ExchangeEvent event = of(Kind::written);
  event.bytes = bodyBytes;
  return event;
}

ExchangeEvent ExchangeEvent::bodyRead(std::uint64_t bytes, bool ended) {
  ExchangeEvent event = of(Kind::bodyRead);
  event.bytes = bytes;
  event.ended = ended;
  return event;
}

ExchangeEvent ExchangeEvent::bodyMalformed(std::string why) {
  ExchangeEvent event = of(Kind::bodyMalformed);
  event.text = std::move(why);
  return event;
}

ExchangeEvent ExchangeEvent::failed(AnswerFailure failure, std::string text) {
  ExchangeEvent event = of(Kind::failed);
  event.failure = failure;
  event.text = std::move(text);
  return event;
}

ExchangeEvent ExchangeEvent::credit(std::uint64_t bytes) {
  ExchangeEvent event = of(Kind::credit);
  event.bytes = bytes;
  return event;
}

ExchangeEvent ExchangeEvent::answerWhole(int status) {
  ExchangeEvent event = of(Kind::answerWhole);
  event.status = status;
  return event;
}

ExchangeEvent ExchangeEvent::answerHead(int status, std::optional<std::uint64_t> length,
                                        bool piecesWaiting) {
  ExchangeEvent event = of(Kind::answerHead);
  event.status = status;
  event.length = length;
  event.ended = piecesWaiting;
  return event;
}

ExchangeEvent ExchangeEvent::pieces(std::uint64_t bytes, bool ended) {
  ExchangeEvent event = of(Kind::pieces);
  event.bytes = bytes;
  event.ended = ended;
  return event;
}

ExchangeEvent ExchangeEvent::bodyEnded(std::string error) {
  ExchangeEvent event = of(Kind::bodyEnded);
  event.text = std::move(error);
  return event;
}

std::string failureText(AnswerFailure failure, const std::string& detail,
                        std::chrono::milliseconds requestTimeout, int status) {
  switch (failure) {
    case AnswerFailure::clientError:
      // The client's words name the local server's address and port: they
      // go to the tunnel's dashboard, not to every visitor.
      return "502 Bad Gateway\n\nThe tunnel's client could not get an answer from its local "
             "server.\n";
    case AnswerFailure::linkEnded:
      return "502 Bad Gateway\n\nThe tunnel ended before the request was answered (" + detail +
             ").\n";
    case AnswerFailure::timedOut:
      return "504 Gateway Timeout\n\nThe tunnel gave no answer within " +
             std::to_string(requestTimeout.count()) + " ms.\n";
    case AnswerFailure::refused:
      return "400 Bad Request\n\nThe request cannot be carried through the tunnel: " + detail +
             ".\n";
    case AnswerFailure::busy:
      return "503 Service Unavailable\n\nThe tunnel is busy (" + detail + "); try again shortly.\n";
    case AnswerFailure::notFinal:
      break;
  }
  return "502 Bad Gateway\n\nThe tunnel's client answered with the status " +
         std::to_string(status) + ", which is not a final HTTP status.\n";
}

namespace {

bool hasNoBody(int status, bool headOnly) {
  return headOnly || (status >= 100 && status < 200) || status == 204 || status == 304;
}

ExchangeAction act(Act kind) {
  ExchangeAction action;
  action.kind = kind;
  return action;
}

}  // namespace

ExchangeMachine::ExchangeMachine(ExchangeStart start, BodyBudget& budget)
    : start_(std::move(start)), budget_(budget), claim_(budget) {}

ExchangeAction ExchangeMachine::page(int status, std::string text, bool keepAlive,
                                     std::optional<int> retryAfter) {
  phase_ = Phase::page;
  ExchangeAction action = act(Act::writePage);
  action.status = status;
  action.text = std::move(text);
  action.keepAlive = keepAlive && keepsConnection();
  action.retryAfter = retryAfter;
  outcome_.status = status;
  outcome_.again = action.keepAlive;
  return action;
}

ExchangeAction ExchangeMachine::tooLarge() {
  return page(413,
              "413 Content Too Large\n\nThe request body exceeds " +
                  std::to_string(start_.maxBody) + " bytes.\n",
              false);
}

ExchangeAction ExchangeMachine::busy() {
  return page(503, "503 Service Unavailable\n\nThe tunnel service is busy; try again shortly.\n",
              false, 1);
}

ExchangeAction ExchangeMachine::malformed(const std::string& why) {
  return page(400, "400 Bad Request\n\nThe request body's framing is broken (" + why + ").\n",
              false);
}

ExchangeAction ExchangeMachine::failurePage(AnswerFailure failure, const std::string& text) {
  const int status = failureStatus(failure);
  std::optional<int> retryAfter;
  if (failure == AnswerFailure::busy) retryAfter = 1;
  return page(status, failureText(failure, text, start_.requestTimeout, status_), true, retryAfter);
}

ExchangeAction ExchangeMachine::leave(Phase next, bool cancel) {
  phase_ = next;
  ExchangeAction action = act(Act::leaveLink);
  action.cancel = cancel;
  return action;
}

ExchangeAction ExchangeMachine::finish(ExchangeEnd end) {
  phase_ = Phase::finished;
  outcome_.end = end;
  outcome_.bodyUnread = bodyUnread();
  outcome_.reachedTunnel = reachedTunnel_;
  if (end != ExchangeEnd::answered) outcome_.again = false;
  if (end == ExchangeEnd::abandoned) outcome_.status = 0;
  ExchangeAction action = act(Act::done);
  action.outcome = outcome_;
  return action;
}

ExchangeAction ExchangeMachine::visitorLeft() {
  outcome_.visitorLeft = true;
  return finishBrokenOff("the visitor went away");
}

ExchangeAction ExchangeMachine::finishBrokenOff(std::string why) {
  outcome_.error = std::move(why);
  return finish(ExchangeEnd::brokenOff);
}

ExchangeAction ExchangeMachine::resume(const ExchangeEvent& event) {
  const bool written = event.kind != Kind::notWritten;
  switch (phase_) {
    case Phase::start:
      return fromStart();
    case Phase::page:
      // A page answers the request whether or not the visitor read it; the
      // connection goes on only when it did.
      if (!written) outcome_.again = false;
      outcome_.bytes = start_.headOnly ? 0 : event.bytes;
      return finish(ExchangeEnd::answered);
    case Phase::continuing:
      return written ? readMoreOfWholeBody() : finish(ExchangeEnd::abandoned);
    case Phase::readingWhole:
      return afterWholeBodyRead(event);
    case Phase::opening:
      if (event.kind == Kind::failed) return failurePage(event.failure, event.text);
      return afterOpened();
    case Phase::continuingStreamed:
      return written ? askForCredit() : leave(Phase::leavingAbandoned, true);
    case Phase::awaitingCredit:
      return afterCredit(event);
    case Phase::readingPiece:
      return afterPieceRead(event);
    case Phase::sending:
      return afterPieceSent(event);
    case Phase::endingBody:
      phase_ = Phase::awaitingAnswer;
      return act(Act::awaitAnswer);
    case Phase::awaitingAnswer:
      return afterAnswer(event);
    case Phase::leavingForPage:
      // The page was decided before the exchange left the link; it goes now.
      phase_ = Phase::page;
      return ExchangeAction(pendingPage_);
    case Phase::writingWhole:
      outcome_.bytes = event.bytes;
      return written ? finish(ExchangeEnd::answered) : visitorLeft();
    case Phase::leavingForEmpty:
      return writeHead(Phase::writingEmptyHead);
    case Phase::writingEmptyHead:
      outcome_.again = keepAnswer_;
      return written ? finish(ExchangeEnd::answered) : visitorLeft();
    case Phase::writingHead:
      if (!written) return leave(Phase::leavingBrokenOff, true);
      phase_ = Phase::awaitingPieces;
      return act(Act::awaitPieces);
    case Phase::awaitingPieces:
      return event.kind == Kind::bodyEnded ? afterBodyEnded(event) : writePieces(event);
    case Phase::writingPieces:
      return afterPiecesWritten(event);
    case Phase::leavingWhenDone:
      return afterLeavingWhenDone();
    case Phase::writingLastChunk:
      outcome_.again = written && keepAnswer_;
      return finish(ExchangeEnd::answered);
    case Phase::leavingBrokenOff:
      return visitorLeft();
    case Phase::leavingAbandoned:
      return finish(ExchangeEnd::abandoned);
    case Phase::finished:
      break;
  }
  return finish(outcome_.end);
}

ExchangeAction ExchangeMachine::afterWholeBodyRead(const ExchangeEvent& event) {
  if (event.kind == Kind::bodyMalformed) return malformed(event.text);
  if (event.kind != Kind::bodyRead) return finish(ExchangeEnd::abandoned);
  bodyRead_ += event.bytes;
  // Held bytes count, the room claimed for them no more.
  claim_.shrinkTo(std::max(bodyRead_, start_.length.value_or(0)));
  const std::uint64_t limit = start_.maxFrame > 0 ? start_.maxFrame : start_.maxBody;
  if (bodyRead_ > limit) return tooLarge();
  if (!event.ended) return readMoreOfWholeBody();
  bodyWhole_ = true;
  phase_ = Phase::opening;
  reachedTunnel_ = true;
  return act(Act::open);
}

ExchangeAction ExchangeMachine::afterCredit(const ExchangeEvent& event) {
  if (event.kind == Kind::credit) {
    phase_ = Phase::readingPiece;
    ExchangeAction read = act(Act::readBody);
    // One byte past the limit is enough to know the body is too large.
    read.bytes = std::min({event.bytes, start_.maxFrame, start_.maxBody + 1 - bodyRead_});
    return read;
  }
  if (event.kind == Kind::stalled) {
    pendingPage_ = page(504,
                        "504 Gateway Timeout\n\nThe tunnel took no more of the request body "
                        "within " +
                            std::to_string(start_.requestTimeout.count()) + " ms.\n",
                        false);
    return leave(Phase::leavingForPage, true);
  }
  // An answer came first, or the link ended: no more of the body goes.
  phase_ = Phase::awaitingAnswer;
  return act(Act::awaitAnswer);
}

ExchangeAction ExchangeMachine::afterPieceRead(const ExchangeEvent& event) {
  if (event.kind == Kind::bodyMalformed) {
    pendingPage_ = malformed(event.text);
    return leave(Phase::leavingForPage, true);
  }
  if (event.kind != Kind::bodyRead) return leave(Phase::leavingAbandoned, true);
  bodyRead_ += event.bytes;
  if (bodyRead_ > start_.maxBody) {
    pendingPage_ = tooLarge();
    return leave(Phase::leavingForPage, true);
  }
  if (event.ended) bodyWhole_ = true;
  if (event.bytes > 0) {
    phase_ = Phase::sending;
    return act(Act::sendPiece);
  }
  if (bodyWhole_) {
    phase_ = Phase::endingBody;
    return act(Act::endBody);
  }
  return askForCredit();
}

ExchangeAction ExchangeMachine::afterPieceSent(const ExchangeEvent& event) {
  if (event.kind == Kind::notSent) {
    // The answer came first, or the link is gone: the rest of the body, if
    // any, stays unread.
    phase_ = Phase::awaitingAnswer;
    return act(Act::awaitAnswer);
  }
  if (bodyWhole_) {
    phase_ = Phase::endingBody;
    return act(Act::endBody);
  }
  return askForCredit();
}

ExchangeAction ExchangeMachine::writeHead(Phase next) {
  phase_ = next;
  ExchangeAction head = act(Act::writeHead);
  head.framing = framing_;
  head.keepAlive = keepAnswer_;
  return head;
}

ExchangeAction ExchangeMachine::writePieces(const ExchangeEvent& event) {
  phase_ = Phase::writingPieces;
  ExchangeAction write = act(Act::writePieces);
  write.withHead = headPending_;
  write.keepAlive = keepAnswer_;
  write.framing = framing_;
  write.bytes = answerLength_ ? *answerLength_ - answerWritten_ : UINT64_MAX;
  // The body ended whole behind these pieces: its last chunk goes with them.
  write.lastChunk = framing_ == BodyFraming::chunked && event.ended;
  lastChunkWritten_ = write.lastChunk;
  headPending_ = false;
  return write;
}

ExchangeAction ExchangeMachine::afterPiecesWritten(const ExchangeEvent& event) {
  if (event.kind == Kind::notWritten) {
    lastChunkWritten_ = false;
    return leave(Phase::leavingBrokenOff, true);
  }
  answerWritten_ += event.bytes;
  outcome_.bytes = answerWritten_;
  phase_ = Phase::awaitingPieces;
  return act(Act::awaitPieces);
}

ExchangeAction ExchangeMachine::afterLeavingWhenDone() {
  if (!brokeOff_.empty()) return finishBrokenOff(brokeOff_);
  if (framing_ == BodyFraming::chunked && !lastChunkWritten_) {
    phase_ = Phase::writingLastChunk;
    return act(Act::writeLastChunk);
  }
  outcome_.again = keepAnswer_;
  return finish(ExchangeEnd::answered);
}

ExchangeAction ExchangeMachine::fromStart() {
  if (start_.length.value_or(0) > start_.maxBody) return tooLarge();
  // Past the budget every new request is turned away: its answer, whole,
  // would be held too.
  if (budget_.exhausted()) return busy();
  bodyStreams_ =
      start_.hasBody && start_.maxFrame > 0 && (!start_.length || *start_.length > start_.maxFrame);
  if (!start_.hasBody) {
    bodyWhole_ = true;
    phase_ = Phase::opening;
    reachedTunnel_ = true;
    return act(Act::open);
  }
  if (bodyStreams_) {
    phase_ = Phase::opening;
    reachedTunnel_ = true;
    ExchangeAction open = act(Act::open);
    open.bodyFollows = true;
    // A body that follows in pieces has its length told, so the local
    // server gets it framed the same way.
    open.length = start_.length;
    return open;
  }
  // Held whole until answered: past the budget the request is turned away
  // before its body is read, rather than the process growing.
  if (budget_.exhausted() || !claim_.growTo(start_.length.value_or(0))) return busy();
  if (start_.expectsContinue) {
    phase_ = Phase::continuing;
    return act(Act::writeContinue);
  }
  return readMoreOfWholeBody();
}

ExchangeAction ExchangeMachine::readMoreOfWholeBody() {
  phase_ = Phase::readingWhole;
  const std::uint64_t limit = start_.maxFrame > 0 ? start_.maxFrame : start_.maxBody;
  std::uint64_t room;
  if (start_.length) {
    room = std::min(kWholeBodyPiece, *start_.length - std::min(bodyRead_, *start_.length));
  } else {
    // One byte past the limit is enough to know the body is too large.
    room = std::min(kWholeBodyPiece, limit + 1 - std::min(bodyRead_, limit + 1));
    // A body of unknown length claims the room for each piece before it is
    // read, so what it holds is always counted.
    if (!claim_.growTo(bodyRead_ + room)) return busy();
  }
  lastRoom_ = room;
  ExchangeAction read = act(Act::readBody);
  read.bytes = room;
  return read;
}

ExchangeAction ExchangeMachine::afterOpened() {
  if (!bodyStreams_) {
    phase_ = Phase::awaitingAnswer;
    return act(Act::awaitAnswer);
  }
  if (start_.expectsContinue) {
    phase_ = Phase::continuingStreamed;
    return act(Act::writeContinue);
  }
  return askForCredit();
}

ExchangeAction ExchangeMachine::askForCredit() {
  // Nothing is read from the visitor before the client has room for it: a
  // local server that reads slowly slows the upload.
  phase_ = Phase::awaitingCredit;
  return act(Act::awaitCredit);
}

ExchangeAction ExchangeMachine::afterAnswer(const ExchangeEvent& event) {
  if (event.kind == Kind::failed) {
    pendingPage_ = failurePage(event.failure, event.text);
    return leave(Phase::leavingForPage, true);
  }
  status_ = event.status;
  if (status_ < 200 || status_ > 999) {
    pendingPage_ = failurePage(AnswerFailure::notFinal, {});
    return leave(Phase::leavingForPage, true);
  }
  if (event.kind == Kind::answerWhole) {
    phase_ = Phase::writingWhole;
    ExchangeAction write = act(Act::writeAnswer);
    write.status = status_;
    write.keepAlive = keepsConnection();
    outcome_.status = status_;
    outcome_.again = write.keepAlive;
    return write;
  }
  outcome_.status = status_;
  answerLength_ = event.length;
  if (hasNoBody(status_, start_.headOnly)) {
    framing_ = BodyFraming::none;
    keepAnswer_ = keepsConnection();
    return leave(Phase::leavingForEmpty, true);
  }
  framing_ = answerLength_         ? BodyFraming::length
             : start_.framesPieces ? BodyFraming::chunked
                                   : BodyFraming::untilClose;
  keepAnswer_ = keepsConnection() && framing_ != BodyFraming::untilClose;
  // The head goes at once, on its own, unless the body's first pieces are
  // here already: then it leads their write, and a short answer that
  // streamed costs the visitor one write, as a whole one does.
  if (event.ended) {
    headPending_ = true;
    phase_ = Phase::awaitingPieces;
    return act(Act::awaitPieces);
  }
  return writeHead(Phase::writingHead);
}

ExchangeAction ExchangeMachine::afterBodyEnded(const ExchangeEvent& event) {
  // A body that broke off, or came short of its length, must not look
  // whole to the visitor: the connection ends without the body's end.
  if (!event.text.empty()) {
    brokeOff_ = "the body broke off: " + event.text;
  } else if (headPending_) {
    brokeOff_ = "the body broke off";
  } else if (answerLength_ && answerWritten_ != *answerLength_) {
    brokeOff_ = "the body came short of its length";
  }
  return leave(Phase::leavingWhenDone, false);
}

}  // namespace brivvo::server
