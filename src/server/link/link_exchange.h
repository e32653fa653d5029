#pragma once
// One public request as its link carries it, from its frame to the end of
// its answer: the request as forwarded, the answer as it comes (a whole
// response, the head of one whose body follows in pieces, or why none
// came), the credit the client gives the request's body when it streams,
// and the answer's body on its way from the link's reader to whoever writes
// it to the visitor. A link that carries every exchange whole (without the
// streaming extension) answers in the order of its requests; one with the
// extension answers each by its ID. Kept in its link's tables under the
// request ID while the link may still answer it, and by the task that
// carries the exchange. Only the service's thread touches it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/credit.h"
#include "net/stream_flow.h"
#include "net/stream_inbox.h"
#include "protocol/frame.h"
#include "protocol/header_map.h"
#include "protocol/streaming.h"
#include "server/rules/answer_failure.h"
#include "server/rules/forward_rules.h"
#include "util/deadline.h"

namespace brivvo::server {

// A public request as it goes onto the link.
struct PublicRequest {
  std::string method;
  std::string target;
  HeaderLines headers;         // as they are forwarded
  protocol::Bytes body;        // a body that goes whole with its request
  std::uint64_t replayOf = 0;  // a dashboard's replay of this recorded exchange
};

// What answered it: the client's response (whole, or its head with the
// body to follow), or why none came.
struct LinkAnswer {
  std::optional<AnswerFailure> failure;
  std::string text;  // the failure's detail
  int status = 0;
  protocol::HeaderMap headers;
  // A whole response's body, a view into the message that owns it.
  std::shared_ptr<const protocol::Bytes> message;
  protocol::ByteView body;
  bool bodyFollows = false;

  static LinkAnswer failed(AnswerFailure failure, std::string text = {}) {
    LinkAnswer answer;
    answer.failure = failure;
    answer.text = std::move(text);
    return answer;
  }
};

class LinkExchange : public std::enable_shared_from_this<LinkExchange> {
 public:
  // `offer`: the streaming extension's terms on a link that took it up,
  // nothing on one that carries exchanges whole. `bodyFollows`: the
  // request's body streams, under the client's credit.
  LinkExchange(const boost::asio::any_io_executor& executor, std::uint64_t requestId,
               std::optional<protocol::StreamingOffer> offer, net::WindowBudget* budget,
               bool bodyFollows)
      : executor_(executor),
        requestId_(requestId),
        offer_(offer),
        budget_(budget),
        answerDue_(executor) {
    if (bodyFollows && offer_) requestCredit_.emplace(executor, offer_->window);
  }

  std::uint64_t requestId() const { return requestId_; }
  bool byId() const { return offer_.has_value(); }

  // ---- The request's body, sent by the exchange's task ----

  // Waits until the client has room for more of the body (true), or no more
  // may go (false): an answer came, the link ended, or the client gave no
  // room within `limit` (then stalled()). Only for an exchange opened with
  // its body to follow.
  boost::asio::awaitable<bool> awaitRequestCredit(std::chrono::milliseconds limit) {
    net::SendCredit& credit = *requestCredit_;
    if (credit.left() > 0 || credit.closed()) co_return !credit.closed();
    // A grant that comes in the same turn as the limit still counts: the
    // expiry looks at the credit before giving the upload up.
    Deadline stall(executor_, limit, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->requestCredit_->left() > 0) return;
      self->stalled_ = true;
      self->requestCredit_->close();
    });
    co_return co_await credit.available();
  }
  std::size_t requestCreditLeft() const { return requestCredit_->left(); }
  void spendRequestCredit(std::size_t bytes) { requestCredit_->spend(bytes); }
  bool stalled() const { return stalled_; }
  void grantRequest(std::uint32_t bytes) {
    if (requestCredit_) requestCredit_->grant(bytes);
  }

  // ---- The answer, told by the link's reader ----

  // Once answered, a body that follows comes through body(); no more of the
  // request's body is sent either way. The first answer stays.
  void answered(LinkAnswer answer) {
    if (answer_) return;
    answer_ = std::move(answer);
    if (answer_->bodyFollows && offer_) {
      streamed_ = std::make_unique<Streamed>(executor_, *offer_, budget_);
    }
    if (requestCredit_) requestCredit_->close();
    answerDue_.cancel();
  }
  bool hasAnswer() const { return answer_.has_value(); }
  bool bodyFollows() const { return streamed_ != nullptr; }
  // The exchange's task pauses on this until the answer (or why none will
  // come) is there, or `limit` has passed: answered() cuts the pause short.
  // Only while there is no answer; whatever ends the pause, the task looks
  // at hasAnswer() after, so one that came in the same turn as the limit
  // still counts.
  auto answerDue(std::chrono::milliseconds limit) {
    answerDue_.expires_after(limit);
    return answerDue_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // Taken once, by the exchange's task; the exchange still reads as
  // answered.
  LinkAnswer takeAnswer() { return std::move(*answer_); }

  // A piece of the answer's body; false when the client sent beyond the
  // credit it was given (the exchange is to be ended).
  bool bodyPiece(net::StreamInbox::Chunk chunk) {
    if (!streamed_ || streamed_->body.finished()) return true;
    if (!streamed_->window.received(chunk.data.size())) return false;
    return streamed_->body.push(std::move(chunk));
  }
  // The answer's body ended: whole, or broken off with the client's reason.
  void bodyEnded(std::string_view error) {
    if (!streamed_ || streamed_->body.finished()) return;
    if (!error.empty()) bodyError_ = std::string(error);
    streamed_->body.finish();
  }
  // The link is gone, or the exchange given up: whatever waits ends, and an
  // exchange not yet answered is answered with `failure`.
  void abort(AnswerFailure failure, std::string why) {
    if (streamed_) {
      // Pieces still held are lost here even when the body's end had come:
      // the body broke off all the same, and must not look whole to the
      // visitor.
      const bool lost = !streamed_->body.finished() || !streamed_->body.empty();
      if (!bodyError_ && lost) bodyError_ = why;
      streamed_->body.abort();
    }
    if (requestCredit_) requestCredit_->close();
    if (!answer_) answered(LinkAnswer::failed(failure, std::move(why)));
  }

  // ---- The answer's body, taken by the exchange's task ----
  // Only once answered with a body that follows.
  net::StreamInbox& body() { return streamed_->body; }
  const std::optional<std::string>& bodyError() const { return bodyError_; }
  // Bytes written on to the visitor: the credit to grant the client now, 0
  // for none yet.
  std::uint32_t written(std::size_t bytes) {
    return streamed_->window.consumed(bytes, net::ReceiveWindow::Clock::now());
  }

 private:
  // What only an answer whose body streams needs.
  struct Streamed {
    Streamed(const boost::asio::any_io_executor& executor, const protocol::StreamingOffer& offer,
             net::WindowBudget* budget)
        : body(executor, net::kFlowInboxBytes),
          window(offer.window, protocol::kMaxWindow, budget) {}
    net::StreamInbox body;
    net::ReceiveWindow window;
  };

  boost::asio::any_io_executor executor_;
  std::uint64_t requestId_;
  std::optional<protocol::StreamingOffer> offer_;
  net::WindowBudget* budget_;
  std::optional<net::SendCredit> requestCredit_;
  bool stalled_ = false;
  std::optional<LinkAnswer> answer_;
  boost::asio::steady_timer answerDue_;
  std::unique_ptr<Streamed> streamed_;
  std::optional<std::string> bodyError_;
};

}  // namespace brivvo::server
