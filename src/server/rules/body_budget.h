#pragma once
// The service-wide budget of body bytes held at once: public request bodies
// read and not yet answered, and answers held until they are written. Bytes
// are claimed before they are held, so past the budget a request is turned
// away, or an answer dropped, rather than the process growing. Free of I/O;
// one thread touches it.

#include <cstdint>

namespace brivvo::server {

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A new limit applies to claims from now on; what is held stays.
  void setLimit(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const { return held_; }
  bool exhausted() const { return held_ >= limit_; }

  // False, and nothing claimed, when the bytes would take it past the limit.
  bool tryClaim(std::uint64_t bytes) {
    if (bytes > limit_ || held_ > limit_ - bytes) return false;
    held_ += bytes;
    return true;
  }
  void release(std::uint64_t bytes) { held_ -= bytes < held_ ? bytes : held_; }

 private:
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
};

// One holder's share of the budget, given back when the claim goes.
class BodyClaim {
 public:
  explicit BodyClaim(BodyBudget& budget) : budget_(&budget) {}
  ~BodyClaim() { budget_->release(bytes_); }
  BodyClaim(const BodyClaim&) = delete;
  BodyClaim& operator=(const BodyClaim&) = delete;

  // Raises the share to `total`; false, and unchanged, past the budget.
  bool growTo(std::uint64_t total) {
    if (total <= bytes_) return true;
    if (!budget_->tryClaim(total - bytes_)) return false;
    bytes_ = total;
    return true;
  }
  // Lowers the share to `total` (what is really held once a read came
  // short of the room claimed for it).
  void shrinkTo(std::uint64_t total) {
    if (total >= bytes_) return;
    budget_->release(bytes_ - total);
    bytes_ = total;
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  BodyBudget* budget_;
  std::uint64_t bytes_ = 0;
};

}  // namespace brivvo::server
