#pragma once
// One public request forwarded over a streaming link, from its frame to the
// end of its answer: the credit the client gives the request's body when it
// streams, the answer's arrival (whole, or a head whose body follows), and
// that body's pieces on their way from the link's reader to the visitor's
// connection. Kept in its link's table under the request ID, and by the
// connection task serving the request. Only the service's thread touches it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/credit.h"
#include "net/stream_flow.h"
#include "net/stream_inbox.h"
#include "protocol/streaming.h"

namespace brivvo::server {

struct ForwardAnswer;

class LinkExchange {
 public:
  // `bodyFollows`: the request's body streams, under the client's credit.
  LinkExchange(const boost::asio::any_io_executor& executor, std::uint64_t requestId,
               const protocol::StreamingOffer& offer, net::WindowBudget* budget, bool bodyFollows)
      : requestId_(requestId), answerTimer_(executor), offer_(offer), budget_(budget) {
    if (bodyFollows) requestCredit_.emplace(executor, offer.window);
  }

  std::uint64_t requestId() const { return requestId_; }

  // ---- The request's body, sent by the connection task ----
  // Only for an exchange opened with its body to follow.
  net::SendCredit& requestCredit() { return *requestCredit_; }
  void grantRequest(std::uint32_t bytes) {
    if (requestCredit_) requestCredit_->grant(bytes);
  }

  // ---- The answer, told by the link's reader ----

  // Once answered, the answer's body comes through body() when
  // `bodyFollows`; no more of the request's body is sent either way.
  void answered(std::shared_ptr<ForwardAnswer> answer, bool bodyFollows) {
    if (answer_) return;
    answer_ = std::move(answer);
    if (bodyFollows) {
      streamed_ = std::make_unique<Streamed>(answerTimer_.get_executor(), offer_, budget_);
    }
    if (requestCredit_) requestCredit_->close();
    answerTimer_.cancel();
  }
  const std::shared_ptr<ForwardAnswer>& answer() const { return answer_; }
  bool bodyFollows() const { return streamed_ != nullptr; }
  // Waited on by the connection task until the answer came or the limit
  // passed; the answer's arrival cancels it.
  boost::asio::steady_timer& answerTimer() { return answerTimer_; }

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
  // The link is gone, or the exchange given up: whatever waits ends.
  void abort(std::string why) {
    if (streamed_) {
      // Pieces still held are lost here even when the body's end had come:
      // the body broke off all the same, and must not look whole to the
      // visitor.
      const bool lost = !streamed_->body.finished() || !streamed_->body.empty();
      if (!bodyError_ && lost) bodyError_ = std::move(why);
      streamed_->body.abort();
    }
    if (requestCredit_) requestCredit_->close();
    answerTimer_.cancel();
  }

  // ---- The answer's body, taken by the connection task ----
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
        : body(executor, net::kFlowInboxBytes), window(offer.window, protocol::kMaxWindow, budget) {}
    net::StreamInbox body;
    net::ReceiveWindow window;
  };

  std::uint64_t requestId_;
  boost::asio::steady_timer answerTimer_;
  protocol::StreamingOffer offer_;
  net::WindowBudget* budget_;
  std::optional<net::SendCredit> requestCredit_;
  std::shared_ptr<ForwardAnswer> answer_;
  std::unique_ptr<Streamed> streamed_;
  std::optional<std::string> bodyError_;
};

}  // namespace brivvo::server
