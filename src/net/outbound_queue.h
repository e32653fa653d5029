#pragma once
// The frames on their way to a link's one writer, and the senders waiting for
// room: a state machine without I/O, driven by LinkWriter and tested step by
// step without sockets.
//
// Senders push whole frames. A push always queues the frame (frames never
// split or interleave); when the queue then holds more than its byte budget,
// the sender is told to wait, and parks until written() brings the queue back
// within the budget. The writer takes a batch, writes it, and marks it
// written. close() ends the queue for good: every parked sender, and every
// sender after it, learns why.
//
// Frames of one flow (a stream, an exchange; flow 0 is everything else)
// leave in the order they came. Flows take turns, a frame each, in the order
// they last had a frame queued, and a batch stops at the writer's size once
// it has a frame: so an event of one stream waits behind one batch, never
// behind everything a bulk transfer beside it has queued.
//
// The endpoint's own control frames (a keep-alive ping, the answer to the
// peer's ping) take no turn: they lead the next batch, so they wait behind
// at most the batch being written and never land inside a frame. One ping
// waits at most, and only the latest pong (an answer to an older ping says
// nothing a newer one does not); being so bounded, they count against no
// budget.
//
// `Waiter` is whatever resumes a parked sender (a completion handler in
// LinkWriter, a number in the tests). Not thread-safe: one executor drives it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <list>
#include <unordered_map>
#include <optional>
#include <utility>
#include <vector>

#include "net/out_frame.h"
#include "protocol/frame.h"
#include "util/expected.h"

namespace brivvo::net {

template <class Waiter>
class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t budget) : budget_(budget) {}

  enum class Admission {
    go,      // queued; the sender goes on at once
    wait,    // queued, and the queue is over its budget: park() until room opens
    closed,  // dropped: the queue is closed (closeReason() says why)
  };

  Admission push(OutFrame frame) {
    if (closeReason_) return Admission::closed;
    heldBytes_ += frame.size();
    std::deque<OutFrame>& flow = flowQueue(frame.flow);
    if (flow.empty()) turns_.push_back(frame.flow);
    flow.push_back(std::move(frame));
    return heldBytes_ > budget_ ? Admission::wait : Admission::go;
  }

  // Queues a ping or pong (see above); false once the queue is closed.
  bool pushControl(OutFrame frame) {
    if (closeReason_) return false;
    (frame.kind == OutFrame::Kind::ping ? ping_ : pong_) = std::move(frame);
    return true;
  }

  using Ticket = std::uint64_t;

  // Parks a sender that push() told to wait. A sender that parks when the
  // queue is already back within the budget (or closed) is handed straight
  // back in released(): it must not wait for a write that may never come.
  Ticket park(Waiter waiter) {
    const Ticket ticket = nextTicket_++;
    if (closeReason_ || heldBytes_ <= budget_) {
      released_.push_back(std::move(waiter));
    } else {
      parked_.push_back({ticket, std::move(waiter)});
    }
    return ticket;
  }

  // The waiter parked under this ticket, while it is; nothing once it has
  // been released or unparked.
  Waiter* parkedWaiter(Ticket ticket) {
    for (auto& entry : parked_) {
      if (entry.ticket == ticket) return &entry.waiter;
    }
    return nullptr;
  }

  // A parked sender gives up (it was cancelled): its waiter, if still parked.
  std::optional<Waiter> unpark(Ticket ticket) {
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->ticket != ticket) continue;
      Waiter waiter = std::move(it->waiter);
      parked_.erase(it);
      return waiter;
    }
    return std::nullopt;
  }

  // Takes back a frame pushed with this withdraw key if it is still queued
  // (not yet taken into a batch); true when it was. Senders parked behind it
  // move to released() once the queue is within its budget again.
  bool withdraw(std::uint64_t key) {
    if (key == 0 || closeReason_) return false;
    for (const std::uint64_t flowKey : turns_) {
      std::deque<OutFrame>& flow = flowQueue(flowKey);
      for (auto it = flow.begin(); it != flow.end(); ++it) {
        if (it->withdrawKey != key) continue;
        heldBytes_ -= it->size();
        flow.erase(it);
        if (flow.empty()) dropTurn(flowKey);
        releaseIfWithinBudget();
        return true;
      }
    }
    return false;
  }

  // The writer's side: true when frames are queued and no batch is out.
  bool ready() const { return (!turns_.empty() || pong_ || ping_) && !writing_ && !closeReason_; }

  // The control frames queued (the pong first), then the next frames by
  // turns, one per flow a turn, until the batch holds `most` bytes of them
  // (at least one frame when any is queued); those count against the budget
  // until written() is called.
  std::vector<OutFrame> takeBatch(std::size_t most = SIZE_MAX) {
    std::vector<OutFrame> batch;
    if (!ready()) return batch;
    writing_ = true;
    inFlightBytes_ = 0;
    for (std::optional<OutFrame>* control : {&pong_, &ping_}) {
      if (!*control) continue;
      batch.push_back(std::move(**control));
      control->reset();
    }
    const std::size_t controls = batch.size();
    while (!turns_.empty() && (batch.size() == controls || inFlightBytes_ < most)) {
      const std::uint64_t flowKey = turns_.front();
      turns_.pop_front();
      std::deque<OutFrame>& flow = flowQueue(flowKey);
      inFlightBytes_ += flow.front().size();
      batch.push_back(std::move(flow.front()));
      flow.pop_front();
      if (!flow.empty()) {
        turns_.push_back(flowKey);
      } else if (flowKey != 0) {
        flows_.erase(flowKey);
      }
    }
    return batch;
  }

  // The batch taken last has been written.
  void written() {
    if (!writing_) return;
    writing_ = false;
    heldBytes_ -= inFlightBytes_;
    inFlightBytes_ = 0;
    releaseIfWithinBudget();
  }

  // Senders to resume now, oldest first: released by written(), or parked
  // too late to wait. After close() they resume with closeReason().
  std::vector<Waiter> released() {
    std::vector<Waiter> out;
    out.swap(released_);
    return out;
  }

  // Ends the queue: queued frames are dropped, every parked sender moves to
  // released(), and every later push fails. The first reason stays.
  void close(Error reason) {
    if (closeReason_) return;
    closeReason_ = std::move(reason);
    ping_.reset();
    pong_.reset();
    ordered_.clear();
    flows_.clear();
    turns_.clear();
    heldBytes_ = inFlightBytes_;
    for (auto& entry : parked_) released_.push_back(std::move(entry.waiter));
    parked_.clear();
  }

  bool closed() const { return closeReason_.has_value(); }
  const Error& closeReason() const { return *closeReason_; }
  // Bytes queued or in flight.
  std::size_t heldBytes() const { return heldBytes_; }
  std::size_t parkedCount() const { return parked_.size(); }

 private:
  // Flow 0, the common case, keeps its queue; the others come and go.
  std::deque<OutFrame>& flowQueue(std::uint64_t flow) {
    return flow == 0 ? ordered_ : flows_[flow];
  }
  void dropTurn(std::uint64_t flowKey) {
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
      if (*it != flowKey) continue;
      turns_.erase(it);
      break;
    }
    if (flowKey != 0) flows_.erase(flowKey);
  }

  void releaseIfWithinBudget() {
    if (heldBytes_ > budget_) return;
    for (auto& entry : parked_) released_.push_back(std::move(entry.waiter));
    parked_.clear();
  }

  struct Parked {
    Ticket ticket;
    Waiter waiter;
  };

  std::size_t budget_;
  std::size_t heldBytes_ = 0;
  std::size_t inFlightBytes_ = 0;
  bool writing_ = false;
  std::deque<OutFrame> ordered_;  // flow 0
  std::unordered_map<std::uint64_t, std::deque<OutFrame>> flows_;
  // The flows with frames queued, whose turn comes in this order.
  std::deque<std::uint64_t> turns_;
  std::optional<OutFrame> ping_;
  std::optional<OutFrame> pong_;
  std::list<Parked> parked_;
  std::vector<Waiter> released_;
  Ticket nextTicket_ = 1;
  std::optional<Error> closeReason_;
};

}  // namespace brivvo::net
