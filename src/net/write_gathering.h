#pragma once
// A stream layer beneath a WebSocket that gathers the writes of one long
// outgoing message into few large writes of the layer below.
//
// A client's WebSocket masks what it sends through a small write buffer, so a
// long message reaches the socket as one small write (and one system call)
// per buffer's worth. While gathering, each such write is copied here and
// completes at once; the gathered bytes go down when they reach kGatherBytes
// and when the owner calls flush() after the message. Writes that arrive
// while a flush is under way are appended too, so bytes leave in the order
// they were written. Outside a gathered message, writes pass straight down.
//
// One owner drives it: gather(), one whole-message write (or whole frames
// put in through prepare() and commit()), flush(), with no other message
// write in between. Not thread-safe; all on one executor.

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "net/send_now.h"

namespace brivvo::net {

// A byte buffer that grows without filling its new room first.
class GatherBuffer {
 public:
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

  // Room for n more bytes at the end, not yet part of the contents.
  std::uint8_t* prepare(std::size_t n) {
    if (capacity_ - size_ < n) {
      std::size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
      while (grown - size_ < n) grown *= 2;
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
      bytes_ = std::move(bigger);
      capacity_ = grown;
    }
    return bytes_.get() + size_;
  }
  void commit(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

template <class Next>
class WriteGathering {
 public:
  static constexpr std::size_t kGatherBytes = 64 * 1024;

  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit WriteGathering(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // From now until flush(), writes are gathered.
  void gather() { gathering_ = true; }

  // While gathering, whole frames the owner writes itself go here: room for
  // n bytes, then commit() what was written. They leave in order with the
  // rest.
  std::uint8_t* prepare(std::size_t n) { return pending_.prepare(n); }
  void commit(std::size_t n) { pending_.commit(n); }
  std::size_t gatheredBytes() const { return pending_.size(); }

  // Ends gathering and writes down what was gathered, including writes that
  // arrive meanwhile.
  boost::asio::awaitable<boost::system::error_code> flush() {
    gathering_ = false;
    boost::system::error_code failure;
    while (!pending_.empty() && !failure) {
      flushing_ = true;
      std::swap(inflight_, pending_);
      // Mostly the connection takes it all at once: then the flush neither
      // waits nor goes through the scheduler.
      const std::size_t sent = writeWithoutWaiting(inflight_.data(), inflight_.size());
      if (sent < inflight_.size()) {
        auto [ec, n] = co_await boost::asio::async_write(
            next_, boost::asio::buffer(inflight_.data() + sent, inflight_.size() - sent),
            boost::asio::as_tuple(boost::asio::use_awaitable));
        failure = ec;
      }
      inflight_.clear();
    }
    flushing_ = false;
    // After a failure the connection is finished; what was gathered is lost
    // with it.
    pending_.clear();
    co_return failure;
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return next_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& data) {
          if (!gathering_ && !flushing_) {
            next_.async_write_some(data, std::move(handler));
            return;
          }
          const std::size_t n = boost::asio::buffer_size(data);
          boost::asio::buffer_copy(boost::asio::buffer(pending_.prepare(n), n), data);
          pending_.commit(n);
          if (flushing_ || pending_.size() < kGatherBytes) {
            // Posted, never run inline: a long message must not recurse.
            boost::asio::post(
                next_.get_executor(),
                boost::asio::append(std::move(handler), boost::system::error_code{}, n));
            return;
          }
          // Enough gathered: the write completes once it is on its way down.
          flushing_ = true;
          std::swap(inflight_, pending_);
          boost::asio::async_write(next_, boost::asio::buffer(inflight_.data(), inflight_.size()),
                                   [this, n, done = std::move(handler)](
                                       boost::system::error_code ec, std::size_t) mutable {
                                     inflight_.clear();
                                     flushing_ = false;
                                     std::move(done)(ec, ec ? 0 : n);
                                   });
        },
        token, buffers);
  }

 private:
  // What the connection takes now, written without waiting; 0 when it takes
  // nothing, fails (the write that follows tells why), or is not a plain
  // socket.
  std::size_t writeWithoutWaiting(const std::uint8_t* data, std::size_t size) {
    if constexpr (requires { plainDescriptor(next_.next_layer()); }) {
      return sendWithoutWaiting(plainDescriptor(next_.next_layer()),
                                std::array{boost::asio::const_buffer(data, size)});
    } else {
      return 0;
    }
  }

  Next next_;
  bool gathering_ = false;
  bool flushing_ = false;
  GatherBuffer pending_;
  GatherBuffer inflight_;
};

// The WebSocket's closing handshake tears down the layer below.
template <class Next>
void teardown(boost::beast::role_type role, WriteGathering<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteGathering<Next>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace brivvo::net
