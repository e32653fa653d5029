#pragma once
// The bytes of local responses the client holds at once: bodies being read
// and bodies answered and waiting for their turn on the link (responses
// leave in the order their requests arrived, so one slow request holds up
// every answer after it). Each request has a share, raised as its body grows
// and given back once its answer has gone to the link. Past the budget a
// share may not grow, except the share of the request whose turn it is:
// its answer is the one that frees the others. Free of I/O; owned by one
// link and touched only on its executor.

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace brivvo::tunnel {

class ResponseBudget {
 public:
  explicit ResponseBudget(std::uint64_t limit) : limit_(limit) {}

  // Raises the request's share to `total` bytes; false, and the share
  // unchanged, when that takes the held bytes past the budget and the
  // request is not `due`.
  bool grow(std::uint64_t seq, std::uint64_t total, bool due) {
    std::uint64_t& share = shares_[seq];
    if (total <= share) return true;
    const std::uint64_t more = total - share;
    if (!due && held_ + more > limit_) return false;
    share = total;
    held_ += more;
    peak_ = std::max(peak_, held_);
    return true;
  }

  // The request's answer has left (or it is gone): its share is free.
  void release(std::uint64_t seq) {
    auto found = shares_.find(seq);
    if (found == shares_.end()) return;
    held_ -= found->second;
    shares_.erase(found);
  }

  // No new request is taken while this holds.
  bool full() const { return held_ >= limit_; }
  std::uint64_t held() const { return held_; }
  // The most held at once so far.
  std::uint64_t peak() const { return peak_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  std::uint64_t peak_ = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> shares_;
};

}  // namespace brivvo::tunnel
