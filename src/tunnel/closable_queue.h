#pragma once
// A bounded FIFO queue between coroutines of one io_context: any number of
// producers wait while it is full, one consumer waits while it is empty.
// After close(), puts fail at once (and waiting producers are released with
// failure), while the consumer still drains what was queued before the close.
// Not thread-safe: every caller runs on the queue's executor.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace brivvo::tunnel {

template <class T>
class ClosableQueue {
 public:
  ClosableQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), capacity_(capacity) {}

  ClosableQueue(const ClosableQueue&) = delete;
  ClosableQueue& operator=(const ClosableQueue&) = delete;

  // Hands over item, waiting while the queue is full. Gives false when the
  // queue is or becomes closed; the item is then dropped.
  boost::asio::awaitable<bool> push(T item) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
        [this](auto handler, T value) {
          if (closed_) return complete(std::move(handler), false);
          if (popper_) {
            // The consumer is waiting, so the queue is empty: hand over directly.
            auto consumer = std::move(*popper_);
            popper_.reset();
            complete(std::move(consumer), std::optional<T>(std::move(value)));
            return complete(std::move(handler), true);
          }
          if (items_.size() < capacity_) {
            items_.push_back(std::move(value));
            return complete(std::move(handler), true);
          }
          blocked_.push_back({std::move(value), std::move(handler)});
        },
        boost::asio::use_awaitable, std::move(item));
  }

  // Takes the next item, waiting while the queue is empty; nullopt once the
  // queue is closed and drained.
  boost::asio::awaitable<std::optional<T>> pop() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(std::optional<T>)>(
        [this](auto handler) {
          if (!items_.empty()) {
            std::optional<T> value(std::move(items_.front()));
            items_.pop_front();
            admitBlocked();
            return complete(std::move(handler), std::move(value));
          }
          if (closed_) return complete(std::move(handler), std::optional<T>());
          popper_.emplace(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& waiting : blocked_) complete(std::move(waiting.handler), false);
    blocked_.clear();
    if (popper_ && items_.empty()) {
      auto consumer = std::move(*popper_);
      popper_.reset();
      complete(std::move(consumer), std::optional<T>());
    }
  }

  // Forgets every waiting producer and the waiting consumer without resuming
  // them, for teardown when the executor will run nothing more: a waiter's
  // coroutine may own this queue, and the cycle would otherwise never be
  // freed. The caller must hold its own reference to the queue.
  void abandon() {
    closed_ = true;
    auto blocked = std::move(blocked_);
    auto popper = std::move(popper_);
    blocked_.clear();
    popper_.reset();
    // The handlers die here, after the queue's own state is settled.
  }

  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }

 private:
  struct Blocked {
    T value;
    boost::asio::any_completion_handler<void(bool)> handler;
  };

  void admitBlocked() {
    while (!blocked_.empty() && items_.size() < capacity_) {
      items_.push_back(std::move(blocked_.front().value));
      complete(std::move(blocked_.front().handler), true);
      blocked_.pop_front();
    }
  }

  // Completions are posted, never run inline, so a waiter resumes after the
  // caller that woke it has finished its own step.
  template <class Handler, class... Args>
  void complete(Handler handler, Args&&... args) {
    boost::asio::post(executor_, [h = std::move(handler),
                                  ... a = std::forward<Args>(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }

  boost::asio::any_io_executor executor_;
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  std::deque<Blocked> blocked_;
  std::optional<boost::asio::any_completion_handler<void(std::optional<T>)>> popper_;
};

}  // namespace brivvo::tunnel
