#pragma once
// A bounded FIFO queue between coroutines of one io_context: any number of
// producers wait while it is full, one consumer waits while it is empty.
// After close(), puts fail at once (and waiting producers are released with
// failure), while the consumer still drains what was queued before the close.
// A waiting task that is cancelled stops waiting: a producer's item is then
// dropped (the put fails), a consumer gets nothing.
// Not thread-safe: every caller runs on the queue's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <utility>

#include "net/parked.h"

namespace brivvo::tunnel {

template <class T>
class ClosableQueue {
 public:
  ClosableQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : executor_(executor), capacity_(capacity), popper_(std::move(executor)) {}

  ClosableQueue(const ClosableQueue&) = delete;
  ClosableQueue& operator=(const ClosableQueue&) = delete;
  // Nobody is left waiting on a queue that is gone.
  ~ClosableQueue() {
    close();
    popper_.resume(std::nullopt);
  }

  // Hands over item, waiting while the queue is full. Gives false when the
  // queue is or becomes closed; the item is then dropped.
  boost::asio::awaitable<bool> push(T item) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
        [this](auto handler, T value) {
          if (closed_) return post(std::move(handler), false);
          if (popper_.parked()) {
            // The consumer is waiting, so the queue is empty: hand over directly.
            popper_.resume(std::optional<T>(std::move(value)));
            return post(std::move(handler), true);
          }
          if (items_.size() < capacity_) {
            items_.push_back(std::move(value));
            return post(std::move(handler), true);
          }
          const std::uint64_t ticket = nextTicket_++;
          blocked_.push_back({ticket, std::move(value), Producer(std::move(handler))});
          blocked_.back().producer.onCancel([this, ticket] {
            for (auto it = blocked_.begin(); it != blocked_.end(); ++it) {
              if (it->ticket != ticket) continue;
              Producer waiting = std::move(it->producer);
              blocked_.erase(it);
              std::move(waiting).resumeFromSlot(executor_, false);
              return;
            }
          });
        },
        boost::asio::use_awaitable, std::move(item));
  }

  // Takes the next item, waiting while the queue is empty; nullopt once the
  // queue is closed and drained. One consumer: a second one waiting at the
  // same time gets nullopt at once.
  boost::asio::awaitable<std::optional<T>> pop() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                       void(std::optional<T>)>(
        [this](auto handler) {
          if (!items_.empty()) {
            std::optional<T> value(std::move(items_.front()));
            items_.pop_front();
            admitBlocked();
            return post(std::move(handler), std::move(value));
          }
          if (closed_) return post(std::move(handler), std::optional<T>());
          popper_.park(std::move(handler), {std::nullopt}, {std::nullopt});
        },
        boost::asio::use_awaitable);
  }

  // The next item if one is queued, without waiting (and without a trip
  // through the scheduler); nullopt when none is. For the consumer, to take
  // what came while it was busy in one go.
  std::optional<T> tryPop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    admitBlocked();
    return value;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& waiting : blocked_) std::move(waiting.producer).resume(executor_, false);
    blocked_.clear();
    if (items_.empty()) popper_.resume(std::nullopt);
  }

  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }

 private:
  using Producer = net::Parked<void(bool)>;
  struct Blocked {
    std::uint64_t ticket;
    T value;
    Producer producer;
  };

  void admitBlocked() {
    while (!blocked_.empty() && items_.size() < capacity_) {
      items_.push_back(std::move(blocked_.front().value));
      std::move(blocked_.front().producer).resume(executor_, true);
      blocked_.pop_front();
    }
  }

  // Completions are posted, never run inline, so a waiter resumes after the
  // caller that woke it has finished its own step.
  template <class Handler, class... Args>
  void post(Handler handler, Args&&... args) {
    boost::asio::post(executor_,
                      boost::asio::append(std::move(handler), std::forward<Args>(args)...));
  }

  boost::asio::any_io_executor executor_;
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  std::list<Blocked> blocked_;
  std::uint64_t nextTicket_ = 1;
  net::OneWaiter<std::optional<T>> popper_;
};

}  // namespace brivvo::tunnel
