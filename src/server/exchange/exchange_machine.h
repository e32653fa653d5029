#pragma once
// One public request forwarded through a tunnel, decided step by step: how
// its body travels (held whole, or streamed under the client's credit), how
// its answer reaches the visitor (whole, or a head whose body follows,
// framed by its length, in chunks, or to the close), what the visitor is told
// when something fails, and how the exchange ends. Free of I/O: the task that
// carries the exchange does what each action says and hands back what came
// of it as the next event, as many times as it takes to reach `done`. Every
// path is tested step by step without a socket.
//
// The visitor's side is whatever carries one request: an HTTP/1.1
// connection, an HTTP/2 stream, a replay from the dashboard. Nothing here
// depends on which; the actions say what to read or write, not how.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/rules/answer_failure.h"
#include "server/rules/body_budget.h"

namespace brivvo::server {

// How an exchange ended: the visitor got an answer whole (the client's, or
// a page of the service's own), an answer that began did not reach it
// whole, or it went away before anything could be answered.
enum class ExchangeEnd { answered, brokenOff, abandoned };

// How a streamed answer's body is framed for the visitor.
enum class BodyFraming {
  none,        // no body on the wire (HEAD, 204, 304)
  length,      // by the length the local server named
  chunked,     // in pieces of their own (HTTP/1.1 chunks, HTTP/2 frames)
  untilClose,  // to the close: a visitor that knows no chunks (HTTP/1.0)
};

// What the exchange starts from: the visitor's request as far as forwarding
// it goes, and the limits it runs under.
struct ExchangeStart {
  bool hasBody = false;
  std::optional<std::uint64_t> length;  // the body's length, when it named one
  bool expectsContinue = false;         // the visitor waits for "100 Continue"
  bool headOnly = false;                // HEAD
  // The visitor reads an answer of unknown length framed in pieces; without
  // it, such an answer goes until the connection closes.
  bool framesPieces = true;
  bool keepAlive = false;  // the visitor may send another request after this one
  std::uint64_t maxBody = 0;
  // The most data bytes one frame of the link carries; 0 on a link that
  // carries every exchange whole.
  std::uint64_t maxFrame = 0;
  // For the texts of the service's own answers.
  std::chrono::milliseconds requestTimeout{0};
};

// What came of the last action, or the start.
struct ExchangeEvent {
  enum class Kind {
    start,
    done,           // a step that cannot fail went through
    written,        // the write went through; `bytes` of body the visitor took
    notWritten,     // the write failed: the visitor went away
    bodyRead,       // `bytes` of the request body, `ended` once it ended whole
    bodyMalformed,  // the visitor's framing of the body is broken (`text`)
    visitorGone,    // reading the body failed otherwise
    opened,         // the exchange is on the link
    failed,         // no answer will come: `failure`, `text`
    credit,         // the client has room for `bytes` more of the body
    creditEnded,    // no more of the body goes: an answer came, or the link ended
    stalled,        // the client gave no room within the request timeout
    sent,           // the piece went onto the link
    notSent,        // the link took no more
    answerWhole,    // a whole answer with `status`
    answerHead,     // the head of one whose body follows: `status`, its
                    // `length` when it named one, `ended` when pieces are
                    // already there to go with it
    pieces,         // pieces of the answer's body, `bytes` in all, taken to be
                    // written; `ended` when its end came whole behind them
    bodyEnded,      // the answer's body has no more pieces; `text` when it broke off
  };
  Kind kind = Kind::start;
  std::uint64_t bytes = 0;
  bool ended = false;
  int status = 0;
  std::optional<std::uint64_t> length;
  AnswerFailure failure = AnswerFailure::clientError;
  std::string text;

  static ExchangeEvent of(Kind kind) {
    ExchangeEvent event;
    event.kind = kind;
    return event;
  }
  static ExchangeEvent written(std::uint64_t bodyBytes);
  static ExchangeEvent bodyRead(std::uint64_t bytes, bool ended);
  static ExchangeEvent bodyMalformed(std::string why);
  static ExchangeEvent failed(AnswerFailure failure, std::string text = {});
  static ExchangeEvent credit(std::uint64_t bytes);
  static ExchangeEvent answerWhole(int status);
  static ExchangeEvent answerHead(int status, std::optional<std::uint64_t> length,
                                  bool piecesWaiting);
  static ExchangeEvent pieces(std::uint64_t bytes, bool ended);
  static ExchangeEvent bodyEnded(std::string error = {});
};

// How an exchange ended, for the connection (whether it goes on), the log
// and the record.
struct ExchangeOutcome {
  ExchangeEnd end = ExchangeEnd::abandoned;
  int status = 0;           // what the visitor was answered; 0 when nothing was
  std::uint64_t bytes = 0;  // body bytes the visitor took
  bool again = false;       // the visitor's connection may serve another request
  bool bodyUnread = false;  // the request body was left unread
  std::string error;        // why an answer broke off
  // It broke off because the visitor stopped taking it: no fault of the
  // tunnel's.
  bool visitorLeft = false;
  // The exchange reached the tunnel (its request was offered to the link):
  // it is recorded and counted.
  bool reachedTunnel = false;
};

// The next step.
struct ExchangeAction {
  enum class Kind {
    writePage,       // the service's own answer: `status`, `text`, `retryAfter`, `keepAlive`
    writeContinue,   // "100 Continue": the visitor may send its body
    readBody,        // at most `bytes` more of the request body, into a piece of its own
    open,            // onto the link: whole with the body read, or its head with the
                     // body to follow (`bodyFollows`; `length`, when known, told with it)
    awaitCredit,     // until the client has room for more of the body
    sendPiece,       // the piece just read goes to the client
    endBody,         // the request body ended whole: the client is told
    awaitAnswer,     // the whole answer, or the head of one whose body follows
    writeAnswer,     // the whole answer (`keepAlive`)
    writeHead,       // a streamed answer's head alone (`framing`, `keepAlive`)
    awaitPieces,     // the next pieces of its body that have come
    writePieces,     // them: behind the head when `withHead`, at most `bytes` of body
                     // (the rest is past its length), its end behind them when `lastChunk`
    writeLastChunk,  // the end of a chunked body
    leaveLink,       // the exchange leaves its link; with `cancel` the client stops it
    done,            // `outcome`
  };
  Kind kind = Kind::done;
  int status = 0;
  std::string text;
  std::optional<int> retryAfter;
  bool keepAlive = false;
  std::uint64_t bytes = 0;
  bool bodyFollows = false;
  std::optional<std::uint64_t> length;
  BodyFraming framing = BodyFraming::none;
  bool withHead = false;
  bool lastChunk = false;
  bool cancel = false;
  ExchangeOutcome outcome;
};

class ExchangeMachine {
 public:
  // The most of a body read into one piece while the body is held whole.
  static constexpr std::uint64_t kWholeBodyPiece = 64 * 1024;

  // Bodies held whole claim their bytes from `budget` before they are read;
  // the claim goes with the machine.
  ExchangeMachine(ExchangeStart start, BodyBudget& budget);

  ExchangeAction resume(const ExchangeEvent& event);

  // The framing and keep-alive chosen for a streamed answer, once its head
  // came.
  BodyFraming framing() const { return framing_; }
  std::uint64_t requestBodyBytes() const { return bodyRead_; }

 private:
  enum class Phase {
    start,
    page,        // a page of the service's own is being written
    continuing,  // "100 Continue" before a whole body
    readingWhole,
    opening,
    continuingStreamed,  // "100 Continue" before a streamed body
    awaitingCredit,
    readingPiece,
    sending,
    endingBody,
    awaitingAnswer,
    writingWhole,
    leavingForEmpty,  // a bodyless streamed answer: it leaves its link, then the head
    writingEmptyHead,
    writingHead,
    awaitingPieces,
    writingPieces,
    leavingWhenDone,  // the body ended: the exchange leaves its link
    writingLastChunk,
    leavingBrokenOff,  // the visitor went away mid-answer: the client stops
    leavingAbandoned,  // the visitor went away before the answer: the client stops
    leavingForPage,  // a failure after the exchange went on the link: the client stops, then a page
    finished,
  };

  // The request's way onto the link.
  ExchangeAction fromStart();
  ExchangeAction readMoreOfWholeBody();
  ExchangeAction afterWholeBodyRead(const ExchangeEvent& event);
  ExchangeAction afterOpened();
  ExchangeAction askForCredit();
  ExchangeAction afterCredit(const ExchangeEvent& event);
  ExchangeAction afterPieceRead(const ExchangeEvent& event);
  ExchangeAction afterPieceSent(const ExchangeEvent& event);
  // The answer's way to the visitor.
  ExchangeAction afterAnswer(const ExchangeEvent& event);
  ExchangeAction writeHead(Phase next);
  ExchangeAction writePieces(const ExchangeEvent& event);
  ExchangeAction afterPiecesWritten(const ExchangeEvent& event);
  ExchangeAction afterBodyEnded(const ExchangeEvent& event);
  ExchangeAction afterLeavingWhenDone();

  // The service's own answers, each with the text the visitor reads.
  ExchangeAction page(int status, std::string text, bool keepAlive,
                      std::optional<int> retryAfter = std::nullopt);
  ExchangeAction tooLarge();
  ExchangeAction busy();
  ExchangeAction malformed(const std::string& why);
  ExchangeAction failurePage(AnswerFailure failure, const std::string& text);
  ExchangeAction leave(Phase next, bool cancel);
  ExchangeAction finish(ExchangeEnd end);
  ExchangeAction finishBrokenOff(std::string why);
  ExchangeAction visitorLeft();

  bool keepsConnection() const { return start_.keepAlive && !bodyUnread(); }
  bool bodyUnread() const { return start_.hasBody && !bodyWhole_; }

  ExchangeStart start_;
  BodyBudget& budget_;
  BodyClaim claim_;
  Phase phase_ = Phase::start;
  bool bodyStreams_ = false;
  bool bodyWhole_ = false;  // every byte of the request body was read
  std::uint64_t bodyRead_ = 0;
  std::uint64_t lastRoom_ = 0;  // the room the last read of a whole body claimed
  bool reachedTunnel_ = false;
  // The page the machine writes once the exchange has left its link.
  ExchangeAction pendingPage_;
  // The answer.
  int status_ = 0;
  BodyFraming framing_ = BodyFraming::none;
  std::optional<std::uint64_t> answerLength_;
  bool keepAnswer_ = false;  // the connection goes on after a streamed answer
  bool headPending_ = false;
  bool lastChunkWritten_ = false;
  std::uint64_t answerWritten_ = 0;
  std::string brokeOff_;
  ExchangeOutcome outcome_;
};

// The pages the service answers a forwarded request with when the tunnel
// gives no response of its own; the status is the page's.
std::string failureText(AnswerFailure failure, const std::string& detail,
                        std::chrono::milliseconds requestTimeout, int status);

}  // namespace brivvo::server
