#pragma once
// The order in which HTTP results leave: strictly by sequence number,
// starting at 1, however the requests overtake one another. Holds the results
// that arrive before their turn. Free of I/O; owned by the delivery loop.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

namespace brivvo::tunnel {

// Result is any record with a `std::uint64_t seq` member.
template <class Result>
class DeliveryOrder {
 public:
  // Each sequence number comes exactly once; the reader hands them out.
  void add(Result result) {
    std::uint64_t seq = result.seq;
    pending_.insert_or_assign(seq, std::move(result));
  }

  // The result whose turn it is, once it has arrived; its successor's turn
  // begins.
  std::optional<Result> takeNext() {
    auto found = pending_.find(next_);
    if (found == pending_.end()) return std::nullopt;
    std::optional<Result> ready(std::move(found->second));
    pending_.erase(found);
    ++next_;
    return ready;
  }

  std::uint64_t next() const { return next_; }
  std::size_t waiting() const { return pending_.size(); }

 private:
  std::unordered_map<std::uint64_t, Result> pending_;
  std::uint64_t next_ = 1;
};

}  // namespace brivvo::tunnel
