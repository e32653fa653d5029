#pragma once
// A task parked in one of the engine's own asynchronous waits (a wake-up, a
// sender waiting for room on the link, a consumer waiting for a result) until
// the owner of the wait resumes it: the completion handler it waits with and
// the cancellation slot that came with that handler. Every hand-built wait
// in the engine is made of these, so the one delicate ordering lives here:
//
// - the slot is read while the wait is being initiated, because a suspended
//   coroutine's handler cannot tell its slot later;
// - the slot gets its handler only once the completion handler has been
//   moved to where it waits, because a slot handler assigned before the move
//   is never called;
// - resuming from outside the slot clears the slot, whose handler points at
//   the owner; resuming from inside the slot's own handler must not (that
//   would destroy the handler while it runs): the resumed coroutine clears
//   its slot itself.
//
// Completions are posted, never run inline, so a waiter resumes after the
// caller that woke it has finished its own step. Not thread-safe: one
// executor drives the owner and its waiters.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <tuple>
#include <utility>

namespace brivvo::net {

template <class Signature>
class Parked;

template <class... Args>
class Parked<void(Args...)> {
 public:
  // Takes the handler the task waits with, and reads its slot now.
  template <class Handler>
  explicit Parked(Handler&& handler)
      : slot_(boost::asio::get_associated_cancellation_slot(handler)),
        handler_(std::forward<Handler>(handler)) {}
  Parked(Parked&&) noexcept = default;
  Parked& operator=(Parked&&) noexcept = default;
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Once the waiter is where it waits: should its task be cancelled,
  // `cancel` runs inside the slot. It must find the waiter by a key of the
  // owner's (never by a pointer to it, which may move) and resume it with
  // resumeFromSlot().
  template <class Cancel>
  void onCancel(Cancel&& cancel) {
    if (!slot_.is_connected()) return;
    slot_.assign(
        [run = std::forward<Cancel>(cancel)](boost::asio::cancellation_type) mutable { run(); });
  }

  // Resumes the waiter with `values` from anywhere but its slot's handler.
  template <class... Values>
  void resume(const boost::asio::any_io_executor& executor, Values&&... values) && {
    if (slot_.is_connected()) slot_.clear();
    post(executor, std::forward<Values>(values)...);
  }

  // Resumes the waiter from inside its slot's handler (its cancellation).
  template <class... Values>
  void resumeFromSlot(const boost::asio::any_io_executor& executor, Values&&... values) && {
    post(executor, std::forward<Values>(values)...);
  }

 private:
  // The values are moved into the posted handler once, whatever their size,
  // and become the waiter's arguments when it runs.
  template <class... Values>
  void post(const boost::asio::any_io_executor& executor, Values&&... values) {
    boost::asio::post(executor,
                      boost::asio::append(std::move(handler_), std::forward<Values>(values)...));
  }

  boost::asio::cancellation_slot slot_;
  boost::asio::any_completion_handler<void(Args...)> handler_;
};

// At most one waiter, for an owner that has one consumer (a wake-up, a
// queue's reader). A second wait while one is parked is a fault of the
// caller: it is answered at once with `refusal`, and the first stays parked.
template <class... Args>
class OneWaiter {
 public:
  explicit OneWaiter(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  OneWaiter(const OneWaiter&) = delete;
  OneWaiter& operator=(const OneWaiter&) = delete;

  // Parks the handler; `cancelled` are the arguments it resumes with when its
  // task is cancelled, `refusal` those a second waiter gets at once.
  template <class Handler>
  void park(Handler&& handler, std::tuple<Args...> cancelled, std::tuple<Args...> refusal) {
    if (waiter_) {
      std::apply(
          [&](auto&&... values) {
            boost::asio::post(executor_, boost::asio::append(std::forward<Handler>(handler),
                                                             std::move(values)...));
          },
          std::move(refusal));
      return;
    }
    waiter_.emplace(std::forward<Handler>(handler));
    waiter_->onCancel([this, cancelled = std::move(cancelled)] {
      if (!waiter_) return;
      Parked<void(Args...)> waiter = std::move(*waiter_);
      waiter_.reset();
      std::apply([&](const auto&... each) { std::move(waiter).resumeFromSlot(executor_, each...); },
                 cancelled);
    });
  }

  // Resumes the waiter, if one is parked; false when none is.
  template <class... Values>
  bool resume(Values&&... values) {
    if (!waiter_) return false;
    Parked<void(Args...)> waiter = std::move(*waiter_);
    waiter_.reset();
    std::move(waiter).resume(executor_, std::forward<Values>(values)...);
    return true;
  }

  bool parked() const { return waiter_.has_value(); }
  const boost::asio::any_io_executor& executor() const { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  std::optional<Parked<void(Args...)>> waiter_;
};

}  // namespace brivvo::net
