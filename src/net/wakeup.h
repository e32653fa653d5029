#pragma once
// One task waits until another tells it to look again: how a writer idles
// without a timer. A notify() that finds nobody waiting is kept, so the next
// wait returns at once; several notifies before a wait count as one. The
// waiting task's cancellation ends the wait with operation_aborted.
// Not thread-safe: every caller runs on the executor given.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <utility>

namespace brivvo::net {

class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  // A waiter still parked here is resumed with operation_aborted, so its
  // coroutine is never left behind.
  ~Wakeup() { finish(boost::asio::error::operation_aborted); }

  void notify() {
    if (waiter_) {
      finish({});
    } else {
      notified_ = true;
    }
  }

  template <class Token>
  auto asyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (notified_) {
            notified_ = false;
            post(std::move(handler), {});
            return;
          }
          // The slot is read now, and taken into use only once the handler
          // has been moved to where it waits: a suspended coroutine's
          // handler cannot tell its slot later, and one assigned before the
          // move is never called.
          slot_ = boost::asio::get_associated_cancellation_slot(handler);
          waiter_.emplace(std::move(handler));
          if (slot_.is_connected()) {
            slot_.assign([this](boost::asio::cancellation_type) {
              finish(boost::asio::error::operation_aborted, /*fromSlot=*/true);
            });
          }
        },
        token);
  }

  // Gives no error when notified, operation_aborted when cancelled.
  boost::asio::awaitable<boost::system::error_code> wait() {
    auto [ec] = co_await asyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

  bool waiting() const { return waiter_.has_value(); }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // The slot's handler points at this object, so it goes when the wait
  // ends; but not from inside that handler, which would destroy it while it
  // runs (the waiting coroutine clears the slot itself when it resumes).
  void finish(boost::system::error_code ec, bool fromSlot = false) {
    if (!waiter_) return;
    Handler handler = std::move(*waiter_);
    waiter_.reset();
    if (!fromSlot && slot_.is_connected()) slot_.clear();
    slot_ = {};
    post(std::move(handler), ec);
  }

  // Completions are posted, never run inline, so the waiter resumes after the
  // caller that woke it has finished its own step.
  template <class H>
  void post(H handler, boost::system::error_code ec) {
    boost::asio::post(executor_, boost::asio::append(std::move(handler), ec));
  }

  boost::asio::any_io_executor executor_;
  std::optional<Handler> waiter_;
  boost::asio::cancellation_slot slot_;
  bool notified_ = false;
};

}  // namespace brivvo::net
