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
  LinkExchange(const boost::asio::any_io_executor& executor, std::uint64_t requestId,
               const protocol::StreamingOffer& offer, net::WindowBudget* budget)
      : requestId_(requestId),
        requestCredit_(executor, offer.window),
        answerTimer_(executor),
        body_(executor, net::kFlowInboxBytes),
        window_(offer.window, protocol::kMaxWindow, budget) {}

  std::uint64_t requestId() const { return requestId_; }

  // ---- The request's body, sent by the connection task ----
  net::SendCredit& requestCredit() { return requestCredit_; }

  // ---- The answer, told by the link's reader ----

  // Once answered, the answer's body comes through the inbox when
  // `bodyFollows`; no more of the request's body is sent either way.
  void answered(std::shared_ptr<ForwardAnswer> answer, bool bodyFollows) {
    if (answer_) return;
    answer_ = std::move(answer);
    bodyFollows_ = bodyFollows;
    if (!bodyFollows) body_.finish();
    requestCredit_.close();
    answerTimer_.cancel();
  }
  const std::shared_ptr<ForwardAnswer>& answer() const { return answer_; }
  bool bodyFollows() const { return bodyFollows_; }
  // Waited on by the connection task until the answer came or the limit
  // passed; the answer's arrival cancels it.
  boost::asio::steady_timer& answerTimer() { return answerTimer_; }

  // A piece of the answer's body; false when the client sent beyond the
  // credit it was given (the exchange is to be ended).
  bool bodyPiece(net::StreamInbox::Chunk chunk) {
    if (body_.finished()) return true;
    if (!window_.received(chunk.data.size())) return false;
    return body_.push(std::move(chunk));
  }
  // The answer's body ended: whole, or broken off with the client's reason.
  void bodyEnded(std::string_view error) {
    if (body_.finished()) return;
    if (!error.empty()) bodyError_ = std::string(error);
    body_.finish();
  }
  // The link is gone, or the exchange given up: whatever waits ends.
  void abort(std::string why) {
    if (!bodyError_ && !body_.finished()) bodyError_ = std::move(why);
    body_.abort();
    requestCredit_.close();
    answerTimer_.cancel();
  }

  // ---- The answer's body, taken by the connection task ----
  net::StreamInbox& body() { return body_; }
  const std::optional<std::string>& bodyError() const { return bodyError_; }
  // Bytes written on to the visitor: the credit to grant the client now, 0
  // for none yet.
  std::uint32_t written(std::size_t bytes) { return window_.consumed(bytes, body_.empty()); }

 private:
  std::uint64_t requestId_;
  net::SendCredit requestCredit_;
  boost::asio::steady_timer answerTimer_;
  std::shared_ptr<ForwardAnswer> answer_;
  bool bodyFollows_ = false;
  net::StreamInbox body_;
  net::ReceiveWindow window_;
  std::optional<std::string> bodyError_;
};

}  // namespace brivvo::server
