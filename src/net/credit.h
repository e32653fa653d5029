#pragma once
// Credit flow control for the flows of a streaming link (streamed HTTP
// bodies, WebSocket and TCP streams), the same at both ends.
//
// The receiver of a flow grants its sender credit in bytes: the first
// window is given at the start, and more once bytes have been passed on to
// where they go (the visitor, the local server), never merely because they
// arrived. So a slow consumer slows its sender, and what a flow holds at the
// receiver stays within its window. The window grows, up to a bound, when
// the window and not the consumer bounds the flow: a fixed window would cap
// a flow at window / RTT.
// The growth of all of a link's flows together draws on one budget, so
// many fast flows cannot make a link hold without bound. Free of I/O but for
// SendCredit's wait; everything runs on one executor.

#include <algorithm>
#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "net/wakeup.h"

namespace brivvo::net {

// The growth beyond their first windows that a link's flows may hold
// together. Shared by the windows of one link.
class WindowBudget {
 public:
  explicit WindowBudget(std::uint64_t bytes) : left_(bytes) {}
  // Takes up to `wanted` bytes; gives what it took.
  std::uint64_t take(std::uint64_t wanted) {
    const std::uint64_t taken = std::min(wanted, left_);
    left_ -= taken;
    return taken;
  }
  void giveBack(std::uint64_t bytes) { left_ += bytes; }
  std::uint64_t left() const { return left_; }

 private:
  std::uint64_t left_;
};

// The receiver's account of one flow: what its sender may still send, what
// it holds, and when to grant more.
class ReceiveWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuickHalfWindow{5};

  ReceiveWindow(std::uint32_t initial, std::uint32_t most, WindowBudget* budget = nullptr,
                Clock::time_point opened = Clock::now())
      : window_(initial),
        initial_(initial),
        most_(std::max(most, initial)),
        budget_(budget),
        lastGrant_(opened) {}
  ~ReceiveWindow() {
    if (budget_) budget_->giveBack(window_ - initial_);
  }
  ReceiveWindow(const ReceiveWindow&) = delete;
  ReceiveWindow& operator=(const ReceiveWindow&) = delete;

  // `bytes` of data arrived. False when the sender went beyond its credit:
  // the flow is to be ended. A whole message may overdraw (WebSocket
  // messages are not split) as long as some credit was left when it came.
  bool received(std::size_t bytes, bool wholeMessage = false) {
    const std::uint64_t used = held_ + unacked_;
    if (wholeMessage ? used >= window_ && bytes > 0 : used + bytes > window_) return false;
    held_ += bytes;
    return true;
  }

  // `bytes` were passed on, at `now`. Gives the credit to grant now, 0 for
  // none yet: credit goes back once half a window has been passed on, so a
  // sender whose consumer keeps up never stalls for it.
  //
  // The window doubles at a grant when it, not the consumer, bounds the
  // flow: when everything that came has been passed on (the sender sent all
  // it could and waited for this grant: a path that holds more than a
  // window in flight), or when the last half window (the first: since the
  // flow opened) went on within kQuickHalfWindow (a consumer that takes far
  // more than a window in a round trip of a few milliseconds).
  std::uint32_t consumed(std::size_t bytes, Clock::time_point now) {
    bytes = std::min<std::uint64_t>(bytes, held_);
    held_ -= bytes;
    unacked_ += bytes;
    if (unacked_ < window_ / 2) return 0;
    std::uint64_t grant = unacked_;
    unacked_ = 0;
    const bool quick = now - lastGrant_ < kQuickHalfWindow;
    lastGrant_ = now;
    if ((held_ == 0 || quick) && window_ < most_) {
      std::uint64_t more = std::min<std::uint64_t>(window_, most_ - window_);
      if (budget_) more = budget_->take(more);
      window_ += more;
      grant += more;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(grant, 0xFFFFFFFFu));
  }

  std::uint64_t window() const { return window_; }
  std::uint64_t held() const { return held_; }

 private:

  std::uint64_t window_;
  std::uint64_t initial_;
  std::uint64_t most_;
  WindowBudget* budget_;
  std::uint64_t held_ = 0;     // arrived, not yet passed on
  std::uint64_t unacked_ = 0;  // passed on, not yet granted again
  Clock::time_point lastGrant_;
};

// The sender's credit on one flow: waits while none is left. One sender
// task per flow.
class SendCredit {
 public:
  SendCredit(boost::asio::any_io_executor executor, std::uint32_t initial)
      : credit_(initial), wake_(std::move(executor)) {}

  // Resumes once some credit is left (true), or when the flow is closed or
  // the waiting task cancelled (false).
  boost::asio::awaitable<bool> available() {
    while (credit_ <= 0 && !closed_) {
      const boost::system::error_code ec = co_await wake_.wait();
      if (ec) co_return false;
    }
    co_return !closed_;
  }

  // What may be sent now without overdrawing; 0 when none.
  std::size_t left() const { return credit_ > 0 ? static_cast<std::size_t>(credit_) : 0; }
  // Sent `bytes`; a whole message may take the credit below zero.
  void spend(std::size_t bytes) { credit_ -= static_cast<std::int64_t>(bytes); }
  void grant(std::uint32_t bytes) {
    credit_ += bytes;
    if (credit_ > 0) wake_.notify();
  }
  // No more is sent; a waiting sender resumes with false.
  void close() {
    closed_ = true;
    wake_.notify();
  }
  bool closed() const { return closed_; }

 private:
  std::int64_t credit_;
  bool closed_ = false;
  Wakeup wake_;
};

}  // namespace brivvo::net
