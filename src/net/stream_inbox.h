#pragma once
// The data frames of one relayed stream on their way from the link's reader
// to the stream's own task, which writes them to the stream's connection in
// order. The reader pushes and never waits: a stream whose connection does
// not keep up falls behind, and once it is more than a bound behind, push
// fails and the caller ends that one stream, never the link. A chunk that
// arrives while nothing is waiting is always taken, so one message larger
// than the bound still passes.
// Not thread-safe: every caller runs on the executor given.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "net/wakeup.h"
#include "protocol/frame.h"

namespace brivvo::net {

// How far a stream may fall behind before it is ended.
inline constexpr std::size_t kStreamInboxBytes = 4 * 1024 * 1024;

class StreamInbox {
 public:
  struct Chunk {
    std::shared_ptr<const protocol::Bytes> owner;  // the message the data lies in
    protocol::ByteView data;
    bool text = false;
  };

  StreamInbox(boost::asio::any_io_executor executor, std::size_t bound = kStreamInboxBytes)
      : bound_(bound), arrived_(std::move(executor)) {}

  // False, and the chunk dropped, when the inbox is ended or the chunk would
  // take it past its bound.
  bool push(Chunk chunk) {
    if (finished_) return false;
    if (heldBytes_ > 0 && heldBytes_ + chunk.data.size() > bound_) return false;
    heldBytes_ += chunk.data.size();
    chunks_.push_back(std::move(chunk));
    arrived_.notify();
    return true;
  }

  // No more chunks come; those held are still taken.
  void finish() {
    finished_ = true;
    arrived_.notify();
  }

  // No more chunks come, and those held are dropped.
  void abort() {
    chunks_.clear();
    heldBytes_ = 0;
    finish();
  }

  // The next chunk, waiting for one; nothing once the inbox is finished and
  // empty, or the waiting task is cancelled.
  boost::asio::awaitable<std::optional<Chunk>> take() {
    while (chunks_.empty()) {
      if (finished_) co_return std::nullopt;
      const boost::system::error_code ec = co_await arrived_.wait();
      if (ec) co_return std::nullopt;
    }
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    heldBytes_ -= chunk.data.size();
    co_return chunk;
  }

  bool finished() const { return finished_; }
  std::size_t heldBytes() const { return heldBytes_; }

 private:
  std::size_t bound_;
  std::size_t heldBytes_ = 0;
  bool finished_ = false;
  std::deque<Chunk> chunks_;
  Wakeup arrived_;
};

}  // namespace brivvo::net
