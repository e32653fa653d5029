#pragma once
// A bounded FIFO queue between coroutines of one io_context: any number of
// producers wait while it is full, one consumer waits while it is empty.
// After close(), puts fail at once (and waiting producers are released with
// failure), while the consumer still drains what was queued before the close.
// A waiting task that is cancelled stops waiting: a producer's item is then
// dropped (the put fails), a consumer gets nothing.
// Not thread-safe: every caller runs on the queue's executor.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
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
  // Nobody is left waiting on a queue that is gone.
  ~ClosableQueue() {
    close();
    if (popper_) {
      auto slot = popperSlot_;
      complete(takePopper(), slot, std::optional<T>());
    }
  }

  // Hands over item, waiting while the queue is full. Gives false when the
  // queue is or becomes closed; the item is then dropped.
  boost::asio::awaitable<bool> push(T item) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
        [this](auto handler, T value) {
          if (closed_) return post(std::move(handler), false);
          if (popper_) {
            // The consumer is waiting, so the queue is empty: hand over directly.
            auto slot = popperSlot_;
            complete(takePopper(), slot, std::optional<T>(std::move(value)));
            return post(std::move(handler), true);
          }
          if (items_.size() < capacity_) {
            items_.push_back(std::move(value));
            return post(std::move(handler), true);
          }
          // The slot is read now: a suspended coroutine's handler cannot
          // tell it later.
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          const std::uint64_t ticket = nextTicket_++;
          blocked_.push_back({ticket, std::move(value), std::move(handler), slot});
          if (slot.is_connected()) {
            slot.assign([this, ticket](boost::asio::cancellation_type) {
              for (auto it = blocked_.begin(); it != blocked_.end(); ++it) {
                if (it->ticket != ticket) continue;
                auto waiting = std::move(it->handler);
                blocked_.erase(it);
                // Inside the slot's own handler: the resumed coroutine
                // clears the slot itself.
                post(std::move(waiting), false);
                return;
              }
            });
          }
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
            return post(std::move(handler), std::move(value));
          }
          if (closed_) return post(std::move(handler), std::optional<T>());
          popperSlot_ = boost::asio::get_associated_cancellation_slot(handler);
          popper_.emplace(std::move(handler));
          if (popperSlot_.is_connected()) {
            popperSlot_.assign([this](boost::asio::cancellation_type) {
              if (!popper_) return;
              auto consumer = std::move(*popper_);
              popper_.reset();
              popperSlot_ = {};
              post(std::move(consumer), std::optional<T>());
            });
          }
        },
        boost::asio::use_awaitable);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& waiting : blocked_) complete(std::move(waiting.handler), waiting.slot, false);
    blocked_.clear();
    if (popper_ && items_.empty()) {
      auto slot = popperSlot_;
      complete(takePopper(), slot, std::optional<T>());
    }
  }

  bool closed() const { return closed_; }
  std::size_t size() const { return items_.size(); }

 private:
  using Popper = boost::asio::any_completion_handler<void(std::optional<T>)>;
  struct Blocked {
    std::uint64_t ticket;
    T value;
    boost::asio::any_completion_handler<void(bool)> handler;
    boost::asio::cancellation_slot slot;
  };

  Popper takePopper() {
    Popper consumer = std::move(*popper_);
    popper_.reset();
    popperSlot_ = {};
    return consumer;
  }

  void admitBlocked() {
    while (!blocked_.empty() && items_.size() < capacity_) {
      items_.push_back(std::move(blocked_.front().value));
      complete(std::move(blocked_.front().handler), blocked_.front().slot, true);
      blocked_.pop_front();
    }
  }

  // A waiter leaves its cancellation slot on the way: the slot's handler
  // points at this queue.
  template <class Handler, class... Args>
  void complete(Handler handler, boost::asio::cancellation_slot slot, Args&&... args) {
    if (slot.is_connected()) slot.clear();
    post(std::move(handler), std::forward<Args>(args)...);
  }

  // Completions are posted, never run inline, so a waiter resumes after the
  // caller that woke it has finished its own step.

  template <class Handler, class... Args>
  void post(Handler handler, Args&&... args) {
    boost::asio::post(executor_,
                      [h = std::move(handler), ... a = std::forward<Args>(args)]() mutable {
                        std::move(h)(std::move(a)...);
                      });
  }

  boost::asio::any_io_executor executor_;
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  std::list<Blocked> blocked_;
  std::uint64_t nextTicket_ = 1;
  std::optional<Popper> popper_;
  boost::asio::cancellation_slot popperSlot_;
};

}  // namespace brivvo::tunnel
