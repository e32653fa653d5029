#pragma once
// One request on a streaming link, from its frame to the end of its answer:
// the credit the service gives the response's body, and the request's own
// body when it streams in. Kept in the link's table under its request ID
// while it runs, and by its task. Only tasks on the tunnel's io_context
// touch it.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/credit.h"
#include "net/stream_flow.h"
#include "net/stream_inbox.h"
#include "net/task_group.h"
#include "protocol/streaming.h"
#include "tunnel/local/http_client.h"

namespace brivvo::tunnel {

// A request body arriving from the service in pieces: held in an inbox until
// the local server takes it, and granted again once written there.
class StreamedRequestBody final : public local::BodySource {
 public:
  using Grant = std::function<void(std::uint32_t)>;
  StreamedRequestBody(boost::asio::any_io_executor executor, const protocol::StreamingOffer& offer,
                      net::WindowBudget* budget, Grant grant)
      : inbox_(std::move(executor), net::kFlowInboxBytes),
        window_(offer.window, protocol::kMaxWindow, budget),
        grant_(std::move(grant)) {}

  // A piece from the reader; false (and the body broken off) when the
  // service sent beyond its credit.
  bool add(net::StreamInbox::Chunk chunk) {
    if (inbox_.finished()) return true;
    if (!window_.received(chunk.data.size()) || !inbox_.push(std::move(chunk))) {
      end("the service sent more of the body than its window");
      return false;
    }
    return true;
  }
  // The body's end from the service: whole, or broken off with a reason.
  void end(std::string_view error) {
    if (inbox_.finished()) return;
    if (!error.empty()) {
      failure_ = std::string(error);
      inbox_.abort();
    } else {
      inbox_.finish();
    }
  }

  boost::asio::awaitable<Piece> next() override {
    // The piece given last has been written on: its bytes may come again.
    if (given_ > 0) {
      const std::uint32_t grant = window_.consumed(given_, net::ReceiveWindow::Clock::now());
      given_ = 0;
      if (grant > 0) grant_(grant);
    }
    current_ = {};
    std::optional<net::StreamInbox::Chunk> chunk = co_await inbox_.take();
    Piece piece;
    if (!chunk) {
      if (failure_) {
        piece.failure = failure_;
      } else if (inbox_.finished()) {
        piece.end = true;
      } else {
        piece.failure = "cancelled";
      }
      co_return piece;
    }
    current_ = std::move(*chunk);
    given_ = current_.data.size();
    piece.data = current_.data;
    co_return piece;
  }

 private:
  net::StreamInbox inbox_;
  net::ReceiveWindow window_;
  Grant grant_;
  std::optional<std::string> failure_;
  net::StreamInbox::Chunk current_;  // keeps the piece given last alive
  std::size_t given_ = 0;
};

struct StreamedExchange {
  explicit StreamedExchange(std::uint64_t id) : requestId(id) {}

  // Nothing more is sent or written for it: its task ends at its next wait.
  void cancel() {
    if (responseCredit) responseCredit->close();
    if (body) body->end("cancelled by the service");
    task.cancel();
  }

  std::uint64_t requestId;
  // Made when the response's head goes: only a body in pieces needs it.
  std::optional<net::SendCredit> responseCredit;
  std::shared_ptr<StreamedRequestBody> body;  // when the body streams in
  net::TaskGroup::Handle task;
};

}  // namespace brivvo::tunnel
