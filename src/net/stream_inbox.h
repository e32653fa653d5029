#pragma once
// The data frames of one relayed stream on their way from the link's reader
// to the stream's own task, which writes them to the stream's connection in
// order. The reader pushes and never waits: a stream whose connection does
// not keep up falls behind, and once it is more than a bound behind, push
// fails and the caller ends that one stream, never the link. A chunk that
// arrives while nothing is waiting is always taken, so one message larger
// than the bound still passes. Each chunk also counts a little for its own
// bookkeeping, so a flood of empty messages cannot pile up without bound.
// Not thread-safe: every caller runs on the executor given.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "net/wakeup.h"
#include "protocol/frame.h"

namespace brivvo::net {

// How far a stream may fall behind before it is ended.
inline constexpr std::size_t kStreamInboxBytes = 4 * 1024 * 1024;
// What one held chunk counts beside its bytes.
inline constexpr std::size_t kStreamInboxChunkCost = 64;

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
    const std::size_t cost = chunk.data.size() + kStreamInboxChunkCost;
    if (heldBytes_ > 0 && heldBytes_ + cost > bound_) return false;
    heldBytes_ += cost;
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
    chunks_ = {};
    head_ = 0;
    heldBytes_ = 0;
    finish();
  }

  // The next chunk, waiting for one; nothing once the inbox is finished and
  // empty, or the waiting task is cancelled.
  boost::asio::awaitable<std::optional<Chunk>> take() {
    while (empty()) {
      if (finished_) co_return std::nullopt;
      const boost::system::error_code ec = co_await arrived_.wait();
      if (ec) co_return std::nullopt;
    }
    co_return tryTake();
  }

  // The next chunk if one is held, without waiting.
  std::optional<Chunk> tryTake() {
    if (empty()) return std::nullopt;
    Chunk chunk = std::move(chunks_[head_++]);
    heldBytes_ -= chunk.data.size() + kStreamInboxChunkCost;
    if (head_ == chunks_.size()) {
      chunks_.clear();
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= chunks_.size()) {
      chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return chunk;
  }

  bool empty() const { return head_ == chunks_.size(); }

  bool finished() const { return finished_; }
  std::size_t heldBytes() const { return heldBytes_; }

 private:
  std::size_t bound_;
  std::size_t heldBytes_ = 0;
  bool finished_ = false;
  // Taken from head_ on; a vector, so an idle stream holds no allocation.
  std::vector<Chunk> chunks_;
  std::size_t head_ = 0;
  Wakeup arrived_;
};

}  // namespace brivvo::net
