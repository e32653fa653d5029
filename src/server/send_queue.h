#pragma once
// A one-consumer queue of outgoing items for the task that alone writes a
// connection. Producers push whole items and, when they produce faster than
// the connection drains, wait for room; so frames never interleave and a
// slow connection pushes back on exactly the tasks that feed it. All
// operations run on one executor, on one thread.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace brivvo::server {

// Item needs size(): the bytes it holds, for the room accounting.
template <class Item>
class SendQueue {
 public:
  SendQueue(const boost::asio::any_io_executor& executor, std::size_t limit)
      : wake_(executor, Timer::time_point::max()),
        room_(executor, Timer::time_point::max()),
        limit_(limit) {}

  // Never waits; false (and the item dropped) once the queue is closed.
  bool push(Item item) {
    if (closed_) return false;
    queuedBytes_ += item.size();
    items_.push_back(std::move(item));
    wake_.cancel();
    return true;
  }

  // Returns once the queued bytes are within the limit, or the queue closed.
  boost::asio::awaitable<void> waitForRoom() {
    while (queuedBytes_ > limit_ && !closed_) co_await room_.async_wait(kNoThrow);
  }

  // The consumer's side: the next item, waiting for one; nothing once the
  // queue is closed and every item before the close has been taken.
  boost::asio::awaitable<std::optional<Item>> pop() {
    while (items_.empty() && !closed_) co_await wake_.async_wait(kNoThrow);
    if (items_.empty()) co_return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    queuedBytes_ -= item.size();
    if (queuedBytes_ <= limit_) room_.cancel();
    co_return item;
  }

  // No more items; those queued are still handed out.
  void close() {
    closed_ = true;
    wake_.cancel();
    room_.cancel();
  }

  // No more items, and those queued are dropped.
  void abort() {
    items_.clear();
    queuedBytes_ = 0;
    close();
  }

  bool closed() const { return closed_; }

 private:
  using Timer = boost::asio::steady_timer;
  static constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

  // Both timers never expire; cancel() wakes every waiter, which then looks
  // at the state again. Their expiry is set once here and never again, since
  // setting it would itself wake (and so ping-pong between) waiters.
  Timer wake_;
  Timer room_;
  std::deque<Item> items_;
  std::size_t queuedBytes_ = 0;
  std::size_t limit_;
  bool closed_ = false;
};

}  // namespace brivvo::server
