#pragma once
// The requests a tunnel has forwarded and not yet had answered, in the order
// their request frames went onto the link. The client answers strictly in
// that order, so every answer belongs to the oldest entry: a response frame
// must carry that entry's request ID, an error frame (which carries none)
// answers it by position. Free of I/O; owned by one link and touched only on
// its executor.
//
// Request IDs are pushed one after another (each one more than the last), so
// an entry is found from its ID by its distance from the oldest: a 504, or a
// request taken back from the link's queue, costs the same however many
// requests are waiting.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace brivvo::server {

template <class Answer>
class RequestOrder {
 public:
  // Called at most once with the answer. Empty once the waiter has given up.
  using Deliver = std::function<void(Answer)>;

  // Records a request whose frame is being written now. IDs must be pushed
  // in the order their frames are written, each one more than the one before
  // it (an empty order may start anywhere); anything else is a bug of the
  // caller's, since entries are found by that distance.
  void push(std::uint64_t requestId, Deliver deliver) {
    if (entries_.empty()) {
      frontId_ = requestId;
    } else if (requestId != frontId_ + entries_.size()) {
      throw std::logic_error("request " + std::to_string(requestId) + " pushed after " +
                             std::to_string(frontId_ + entries_.size() - 1));
    }
    entries_.push_back({std::move(deliver), false});
  }

  // The waiter gave up (it answered 504). The entry keeps its place, since the
  // client will still answer it in turn; that answer is then dropped.
  void abandon(std::uint64_t requestId) {
    if (Entry* entry = find(requestId)) entry->deliver = nullptr;
  }

  // The request's frame never went out (it was taken back from the link's
  // queue): the client will not answer it, so the entry leaves the order.
  // One behind an older request keeps its place, marked, until the older
  // ones are answered, so positions stay as they were.
  void remove(std::uint64_t requestId) {
    Entry* entry = find(requestId);
    if (!entry) return;
    entry->deliver = nullptr;
    entry->removed = true;
    dropRemovedFront();
  }

  // Takes the oldest entry for an answer: a response names its request ID,
  // an error frame none. Fails, leaving the entries as they were, when
  // nothing is outstanding or the ID is not the oldest one's; the caller
  // must then end the link, since every later answer would go astray. The
  // returned Deliver is empty when the answer is to be dropped.
  Expected<Deliver> take(std::optional<std::uint64_t> requestId) {
    // The oldest entry is never a removed one: those leave once in front.
    if (entries_.empty()) return Error{"an answer arrived with no request outstanding"};
    if (requestId && *requestId != frontId_) {
      return Error{"response for request " + std::to_string(*requestId) + " arrived while " +
                   std::to_string(frontId_) + " was due"};
    }
    Deliver deliver = std::move(entries_.front().deliver);
    popFront();
    dropRemovedFront();
    return deliver;
  }

  // Empties the order, oldest first, for failing every waiter at once.
  std::vector<Deliver> drain() {
    std::vector<Deliver> out;
    for (auto& entry : entries_) {
      if (entry.deliver) out.push_back(std::move(entry.deliver));
    }
    entries_.clear();
    return out;
  }

  // The places held: every request still to be answered, and those taken
  // back behind the oldest of them. A client that never answers its oldest
  // request makes this grow with every later one, taken back or not, so the
  // cap on unanswered requests counts them all and the order's memory stays
  // bounded.
  std::size_t size() const { return entries_.size(); }

  // Entries looked at by abandon and remove since the order was made: one a
  // call, however long the order. Read by tests.
  std::size_t entriesExamined() const { return examined_; }

 private:
  struct Entry {
    Deliver deliver;
    bool removed = false;
  };

  // The entry of a request still in the order; nothing for one answered,
  // removed or never pushed.
  Entry* find(std::uint64_t requestId) {
    if (requestId < frontId_ || requestId - frontId_ >= entries_.size()) return nullptr;
    ++examined_;
    Entry& entry = entries_[static_cast<std::size_t>(requestId - frontId_)];
    return entry.removed ? nullptr : &entry;
  }

  void popFront() {
    entries_.pop_front();
    ++frontId_;
  }
  void dropRemovedFront() {
    while (!entries_.empty() && entries_.front().removed) popFront();
  }

  std::deque<Entry> entries_;
  std::uint64_t frontId_ = 0;  // the oldest entry's request ID
  std::size_t examined_ = 0;
};

}  // namespace brivvo::server
