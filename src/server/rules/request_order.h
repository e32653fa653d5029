#pragma once
// The requests a tunnel has forwarded and not yet had answered, in the order
// their request frames went onto the link. The client answers strictly in
// that order, so every answer belongs to the oldest entry: a response frame
// must carry that entry's request ID, an error frame (which carries none)
// answers it by position. Free of I/O; owned by one link and touched only on
// its executor.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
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
  // in the order their frames are written.
  void push(std::uint64_t requestId, Deliver deliver) {
    entries_.push_back({requestId, std::move(deliver)});
  }

  // The waiter gave up (it answered 504). The entry keeps its place, since the
  // client will still answer it in turn; that answer is then dropped.
  void abandon(std::uint64_t requestId) {
    for (auto& entry : entries_) {
      if (entry.requestId == requestId) entry.deliver = nullptr;
    }
  }

  // The request's frame never went out (it was taken back from the link's
  // queue): the client will not answer it, so the entry leaves the order.
  void remove(std::uint64_t requestId) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.requestId == requestId; });
  }

  // Takes the oldest entry for an answer: a response names its request ID,
  // an error frame none. Fails, leaving the entries as they were, when
  // nothing is outstanding or the ID is not the oldest one's; the caller
  // must then end the link, since every later answer would go astray. The
  // returned Deliver is empty when the answer is to be dropped.
  Expected<Deliver> take(std::optional<std::uint64_t> requestId) {
    if (entries_.empty()) return Error{"an answer arrived with no request outstanding"};
    if (requestId && *requestId != entries_.front().requestId) {
      return Error{"response for request " + std::to_string(*requestId) + " arrived while " +
                   std::to_string(entries_.front().requestId) + " was due"};
    }
    Deliver deliver = std::move(entries_.front().deliver);
    entries_.pop_front();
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

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t requestId;
    Deliver deliver;
  };
  std::deque<Entry> entries_;
};

}  // namespace brivvo::server
