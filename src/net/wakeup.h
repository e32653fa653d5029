#pragma once
// One task waits until another tells it to look again: how a writer idles
// without a timer. A notify() that finds nobody waiting is kept, so the next
// wait returns at once; several notifies before a wait count as one. The
// waiting task's cancellation ends the wait with operation_aborted. One
// waiter at a time: a second wait while one is parked ends at once with
// already_started, and the first goes on waiting.
// Not thread-safe: every caller runs on the executor given.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

#include "net/parked.h"

namespace brivvo::net {

class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor) : waiter_(std::move(executor)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  // A waiter still parked here is resumed with operation_aborted, so its
  // coroutine is never left behind.
  ~Wakeup() { waiter_.resume(boost::asio::error::operation_aborted); }

  void notify() {
    if (!waiter_.resume(boost::system::error_code{})) notified_ = true;
  }

  template <class Token>
  auto asyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          if (notified_ && !waiter_.parked()) {
            notified_ = false;
            boost::asio::post(waiter_.executor(),
                              boost::asio::append(std::move(handler), boost::system::error_code{}));
            return;
          }
          waiter_.park(std::move(handler),
                       {boost::system::error_code(boost::asio::error::operation_aborted)},
                       {boost::system::error_code(boost::asio::error::already_started)});
        },
        token);
  }

  // Gives no error when notified, operation_aborted when cancelled.
  boost::asio::awaitable<boost::system::error_code> wait() {
    auto [ec] = co_await asyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

  bool waiting() const { return waiter_.parked(); }

 private:
  OneWaiter<boost::system::error_code> waiter_;
  bool notified_ = false;
};

}  // namespace brivvo::net
