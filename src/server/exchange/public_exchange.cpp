#include "server/exchange/public_exchange.h"

#include <algorithm>

#include "protocol/frame.h"
#include "server/link/tunnel_link.h"
#include "server/rules/body_budget.h"
#include "server/rules/options.h"

namespace brivvo::server {
namespace {

namespace asio = boost::asio;
using Kind = ExchangeAction::Kind;
using EventKind = ExchangeEvent::Kind;

// Bytes of a streamed answer's pieces written to the visitor in one go.
constexpr std::size_t kVisitorWriteBytes = 256 * 1024;

// What the dashboard says of a page of the service's own: what the visitor
// read below its status line.
std::string explanationOf(const std::string& pageText) {
  const std::size_t gap = pageText.find("\n\n");
  if (gap == std::string::npos) return pageText;
  std::string said = pageText.substr(gap + 2);
  while (!said.empty() && (said.back() == '\n' || said.back() == '.')) said.pop_back();
  return said;
}

// A request that may go to another link of its pool: one without a body,
// when its link said it was too busy to take it (its local server never
// saw it), or, when that link was lost before it answered, one that
// changes nothing.
bool safeMethod(const PublicRequest& request) {
  return request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS";
}

}  // namespace

PublicExchange::PublicExchange(std::shared_ptr<TunnelLink> link, PublicRequest request,
                               ExchangeStart start, BodySource& body, AnswerSink& sink)
    : link_(std::move(link)),
      request_(std::move(request)),
      machine_(start, link_->host().bodyBudget()),
      start_(std::move(start)),
      body_(body),
      sink_(sink),
      recorder_(link_->record(), link_->host().metrics()) {}

asio::awaitable<ExchangeOutcome> PublicExchange::run() {
  auto link = link_;
  ExchangeEvent event = ExchangeEvent::of(EventKind::start);
  // Each step is carried out here, not in a coroutine of its own: a step
  // that does no I/O costs no frame, one that does costs only its own.
  for (;;) {
    const ExchangeAction action = machine_.resume(event);
    switch (action.kind) {
      case Kind::done:
        record(action.outcome);
        co_return action.outcome;
      case Kind::writePage:
        event = co_await writePage(action);
        break;
      case Kind::writeContinue:
        event = afterWrite(co_await sink_.writeContinue());
        break;
      case Kind::readBody:
        event = co_await readBody(action.bytes);
        break;
      case Kind::open:
        // Nothing is framed on a link before its client took up its
        // extensions (a moment after the reply).
        if (!link_->settled()) co_await link_->awaitSettled();
        event = open(action);
        break;
      case Kind::awaitCredit:
        event = co_await awaitCredit();
        break;
      case Kind::sendPiece:
        event = co_await sendPiece();
        break;
      case Kind::endBody:
        link_->endRequestBody(*exchange_);
        event = ExchangeEvent::of(EventKind::done);
        break;
      case Kind::awaitAnswer:
        event = co_await awaitAnswer();
        break;
      case Kind::writeAnswer:
        event = co_await writeAnswer(action);
        break;
      case Kind::writeHead:
        event = afterWrite(co_await sink_.writeStreamed(headPart(action)));
        break;
      case Kind::awaitPieces:
        event = co_await awaitPieces();
        break;
      case Kind::writePieces:
        event = co_await writePieces(action);
        break;
      case Kind::writeLastChunk:
        event = afterWrite(co_await sink_.writeStreamed(lastChunk(action)));
        break;
      case Kind::leaveLink:
        if (exchange_) link_->closeExchange(*exchange_, action.cancel);
        event = ExchangeEvent::of(EventKind::done);
        break;
    }
  }
}

ExchangeEvent PublicExchange::afterWrite(bool written) {
  return ExchangeEvent::of(written ? EventKind::written : EventKind::notWritten);
}

asio::awaitable<ExchangeEvent> PublicExchange::sendPiece() {
  recorder_.requestBody(piece_);
  const Expected<void> sent = co_await link_->sendBodyPiece(*exchange_, std::move(piece_));
  piece_ = {};
  co_return ExchangeEvent::of(sent ? EventKind::sent : EventKind::notSent);
}

AnswerSink::StreamedPart PublicExchange::headPart(const ExchangeAction& action) {
  AnswerSink::StreamedPart part;
  part.head = &head_;
  part.framing = action.framing;
  part.keepAlive = action.keepAlive;
  return part;
}

AnswerSink::StreamedPart PublicExchange::lastChunk(const ExchangeAction& action) const {
  AnswerSink::StreamedPart end;
  end.framing = machine_.framing();
  end.keepAlive = action.keepAlive;
  end.last = true;
  return end;
}

asio::awaitable<ExchangeEvent> PublicExchange::readBody(std::uint64_t bytes) {
  // A body held whole is read straight into the request that goes on the
  // link; a streamed one a piece at a time, each piece going on as the rest
  // of its frame's message, never copied again on its way.
  const bool whole = !exchange_;
  protocol::Bytes& into = whole ? request_.body : piece_;
  if (whole && into.empty() && start_.length)
    into.reserve(static_cast<std::size_t>(*start_.length));
  const std::size_t held = into.size();
  into.resize(held + static_cast<std::size_t>(bytes));
  const BodySource::Read read =
      co_await body_.read(std::span<std::uint8_t>(into.data() + held, into.size() - held));
  const std::size_t got = read.kind == BodySource::Read::Kind::data ? read.bytes : 0;
  if (whole) {
    into.resize(held + got);
  } else {
    protocol::keepWhatCame(into, got);
  }
  switch (read.kind) {
    case BodySource::Read::Kind::data:
      co_return ExchangeEvent::bodyRead(read.bytes, read.ended);
    case BodySource::Read::Kind::malformed:
      co_return ExchangeEvent::bodyMalformed(read.why);
    case BodySource::Read::Kind::gone:
      break;
  }
  co_return ExchangeEvent::of(EventKind::visitorGone);
}

ExchangeEvent PublicExchange::open(const ExchangeAction& action) {
  // A body that follows in pieces has its length told, so the local server
  // gets it framed the same way; never among the forwarded lines, so added,
  // not replaced.
  if (action.bodyFollows && action.length) {
    request_.headers.emplace_back("Content-Length", std::to_string(*action.length));
  }
  inFlight_.emplace(link_->host());
  // Kept for a second link of the pool, should this one be lost first.
  if (link_->registration().pool && !action.bodyFollows && request_.body.empty()) {
    again_ = request_;
  }
  recorder_.servedBy(link_->number());
  TunnelLink::Opened opened = link_->open(request_, action.bodyFollows);
  // The request is on the link now (or never will be): the record takes it
  // over, and what went whole goes back to the budget.
  if (!action.bodyFollows) recorder_.requestBody(request_.body);
  request_.body = {};
  recorder_.request(std::move(request_.method), std::move(request_.target),
                    std::move(request_.headers), request_.replayOf);
  if (!opened.exchange) {
    recorder_.answerArrived();
    failure_ = opened.failure;
    failureDetail_ = opened.text;
    return ExchangeEvent::failed(opened.failure, opened.text);
  }
  exchange_ = std::move(opened.exchange);
  return ExchangeEvent::of(EventKind::opened);
}

bool PublicExchange::sendAgain() {
  if (!again_) return false;
  PublicRequest request = std::move(*again_);
  again_.reset();
  std::shared_ptr<TunnelLink> other = link_->host().linkFor(link_->name(), link_.get());
  if (!other || other == link_ || other->ended()) return false;
  TunnelLink::Opened opened = other->open(request, /*bodyFollows=*/false);
  if (!opened.exchange) return false;
  link_ = std::move(other);
  exchange_ = std::move(opened.exchange);
  recorder_.servedBy(link_->number());
  return true;
}

asio::awaitable<ExchangeEvent> PublicExchange::awaitCredit() {
  const bool room = co_await exchange_->awaitRequestCredit(link_->host().options().requestTimeout);
  if (room) co_return ExchangeEvent::credit(exchange_->requestCreditLeft());
  if (exchange_->stalled()) {
    failure_ = AnswerFailure::timedOut;
    stalled_ = true;
    co_return ExchangeEvent::of(EventKind::stalled);
  }
  co_return ExchangeEvent::of(EventKind::creditEnded);
}

asio::awaitable<ExchangeEvent> PublicExchange::awaitAnswer() {
  if (!exchange_->hasAnswer()) {
    (void)co_await exchange_->answerDue(link_->host().options().requestTimeout);
    if (!exchange_->hasAnswer()) link_->answerTooLate(*exchange_);
  }
  answer_ = exchange_->takeAnswer();
  if (answer_.failure == AnswerFailure::linkEnded && again_ && safeMethod(*again_) && sendAgain()) {
    co_return co_await awaitAnswer();
  }
  if (!answer_.failure && answer_.status == 503 && answer_.headers.erase(protocol::kBusyHeader) > 0) {
    link_->saidBusy();
    if (sendAgain()) co_return co_await awaitAnswer();
  }
  recorder_.answerArrived();
  if (answer_.failure) {
    failure_ = answer_.failure;
    failureDetail_ = answer_.text;
    co_return ExchangeEvent::failed(*answer_.failure, answer_.text);
  }
  if (answer_.status < 200 || answer_.status > 999) failure_ = AnswerFailure::notFinal;
  if (!answer_.bodyFollows) co_return ExchangeEvent::answerWhole(answer_.status);
  // The host is the link's, which outlives the exchange.
  const ResponseShape shape{answer_.status, start_.headOnly, link_->publicHost()};
  StreamedHead streamed = streamedResponseHead(answer_.headers, shape);
  head_.status = answer_.status;
  head_.lines = std::move(streamed.lines);
  if (!failure_) recorder_.head(answer_.status, std::move(answer_.headers));
  co_return ExchangeEvent::answerHead(answer_.status, streamed.length, !exchange_->body().empty());
}

asio::awaitable<ExchangeEvent> PublicExchange::writePage(const ExchangeAction& action) {
  pageText_ = action.text;
  pageStatus_ = action.status;
  HeaderLines lines;
  if (action.retryAfter) lines.emplace_back("Retry-After", std::to_string(*action.retryAfter));
  lines.emplace_back("Content-Type", "text/plain; charset=utf-8");
  lines.emplace_back("Content-Length", std::to_string(action.text.size()));
  const protocol::ByteView body =
      start_.headOnly ? protocol::ByteView() : protocol::asBytes(action.text);
  const AnswerSink::Written written =
      co_await sink_.writeWhole(action.status, lines, body, action.keepAlive);
  ExchangeEvent event = ExchangeEvent::written(action.text.size());
  if (!written.ok) event.kind = EventKind::notWritten;
  co_return event;
}

asio::awaitable<ExchangeEvent> PublicExchange::writeAnswer(const ExchangeAction& action) {
  // The host is the link's, which outlives the exchange.
  const ResponseShape shape{answer_.status, start_.headOnly, link_->publicHost()};
  const protocol::ByteView body = responseHasNoBody(shape) ? protocol::ByteView() : answer_.body;
  const HeaderLines lines = responseHeaderLines(answer_.headers, body.size(), shape);
  const AnswerSink::Written written =
      co_await sink_.writeWhole(answer_.status, lines, body, action.keepAlive);
  recorder_.answered(answer_.status, std::move(answer_.headers), answer_.body);
  // Written or not, the answer is done with: its bytes go back to the budget.
  answer_ = {};
  ExchangeEvent event = ExchangeEvent::written(written.bodyBytes);
  if (!written.ok) event.kind = EventKind::notWritten;
  co_return event;
}

asio::awaitable<ExchangeEvent> PublicExchange::awaitPieces() {
  net::StreamInbox& body = exchange_->body();
  std::optional<net::StreamInbox::Chunk> first = co_await body.take();
  if (!first) co_return ExchangeEvent::bodyEnded(exchange_->bodyError().value_or(""));
  // What has arrived goes on in one write, so a fast body costs a write per
  // batch of pieces, not per piece.
  pieces_.clear();
  batched_ = first->data.size();
  pieces_.push_back(std::move(*first));
  while (batched_ < kVisitorWriteBytes) {
    std::optional<net::StreamInbox::Chunk> more = body.tryTake();
    if (!more) break;
    batched_ += more->data.size();
    pieces_.push_back(std::move(*more));
  }
  const bool endedWhole = body.finished() && body.empty() && !exchange_->bodyError();
  co_return ExchangeEvent::pieces(batched_, endedWhole);
}

asio::awaitable<ExchangeEvent> PublicExchange::writePieces(const ExchangeAction& action) {
  // More than the length it named: the rest is not the body.
  std::vector<protocol::ByteView> views;
  views.reserve(pieces_.size());
  std::uint64_t room = action.bytes;
  std::uint64_t bodyBytes = 0;
  for (const net::StreamInbox::Chunk& piece : pieces_) {
    protocol::ByteView data = piece.data;
    if (data.size() > room) data = data.subspan(0, static_cast<std::size_t>(room));
    room -= data.size();
    bodyBytes += data.size();
    if (!data.empty()) views.push_back(data);
  }
  AnswerSink::StreamedPart part;
  part.head = action.withHead ? &head_ : nullptr;
  part.framing = action.framing;
  part.keepAlive = action.keepAlive;
  part.pieces = views;
  part.last = action.lastChunk;
  const bool written = co_await sink_.writeStreamed(part);
  if (!written) co_return ExchangeEvent::of(EventKind::notWritten);
  for (const protocol::ByteView& data : views) recorder_.piece(data);
  // The client's credit counts what it sent, cut or not.
  link_->answerWritten(*exchange_, static_cast<std::size_t>(batched_));
  pieces_.clear();
  co_return ExchangeEvent::written(bodyBytes);
}

void PublicExchange::record(const ExchangeOutcome& outcome) {
  inFlight_.reset();
  if (!outcome.reachedTunnel || outcome.end == ExchangeEnd::abandoned) return;
  if (pageStatus_ != 0) {
    // A page of the service's own answered it: why, in the client's or the
    // link's words when the tunnel gave no response, else as the visitor
    // was told.
    const std::string error =
        failure_ && !stalled_
            ? failureError(*failure_, failureDetail_, link_->host().options().requestTimeout)
            : explanationOf(pageText_);
    recorder_.failed(pageStatus_, failure_, error);
    return;
  }
  if (exchange_ && exchange_->bodyFollows()) recorder_.end(outcome.error, !outcome.visitorLeft);
}

}  // namespace brivvo::server
