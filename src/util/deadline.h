#pragma once
// The one shape of a time limit in this tree: once the limit passes,
// `onExpiry` runs, at most once, unless the deadline was cancelled (or
// destroyed) first. Cancelling a timer does not recall a completion that is
// already queued, so the completion owns a state of its own and looks at it
// before doing anything: a deadline cancelled, or gone, in the same turn as
// it expired does nothing. So `onExpiry` may touch whatever outlives the
// deadline (a deadline that is a local of a coroutine may touch that
// coroutine's other locals); what may be gone by then it holds by a shared
// or weak pointer. And an expiry that raced something it guards (an answer,
// a grant of credit) looks at that thing before acting on it.
//
// Owned by one task or object and touched only on its executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <memory>
#include <utility>

namespace brivvo {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  template <class OnExpiry>
  Deadline(const boost::asio::any_io_executor& executor, Clock::duration limit,
           OnExpiry onExpiry)
      : state_(std::make_shared<StateWith<OnExpiry>>(executor, std::move(onExpiry))) {
    state_->timer.expires_after(limit);
    arm(state_);
  }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // From now on the expiry does nothing. Idempotent.
  void cancel() {
    if (state_->finished) return;
    state_->finished = true;
    state_->drop();
    state_->timer.cancel();
  }
  // The limit passed (and `onExpiry` ran) before any cancel().
  bool expired() const { return state_->expired; }

 private:
  // The timer and the callback in one allocation.
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
    virtual ~State() = default;
    // Runs the callback, once, having let go of it first: what it calls may
    // drop the last owner of anything the callback holds.
    virtual void expire() = 0;
    // Lets go of the callback and what it holds.
    virtual void drop() = 0;
    boost::asio::steady_timer timer;
    bool finished = false;
    bool expired = false;
  };
  template <class OnExpiry>
  struct StateWith final : State {
    StateWith(const boost::asio::any_io_executor& executor, OnExpiry expiry)
        : State(executor), onExpiry(std::move(expiry)) {}
    void expire() override {
      std::optional<OnExpiry> taken = std::move(onExpiry);
      onExpiry.reset();
      if (taken) (*taken)();
    }
    void drop() override { onExpiry.reset(); }
    std::optional<OnExpiry> onExpiry;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec || state->finished) return;
      state->finished = true;
      state->expired = true;
      state->expire();
    });
  }

  std::shared_ptr<State> state_;
};

// A deadline on a closing handshake (or anything else an endpoint must
// finish in time): once it passes, the endpoint's connection is cut, if the
// endpoint still lives.
template <class Endpoint>
Deadline cutWhenLate(const boost::asio::any_io_executor& executor, Deadline::Clock::duration limit,
                     const std::shared_ptr<Endpoint>& endpoint) {
  return Deadline(executor, limit, [weak = std::weak_ptr<Endpoint>(endpoint)] {
    if (auto alive = weak.lock()) (void)alive->abort();
  });
}

}  // namespace brivvo
