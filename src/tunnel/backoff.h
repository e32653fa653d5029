#pragma once
// The wait before each new attempt to reach the service after the link was
// lost: 0.5 s, doubling up to 30 s, each wait spread by up to a fifth either
// way, so that many clients cut off together do not all come back together.
// Free of I/O and of randomness: the caller draws the spread.

#include <algorithm>
#include <chrono>

namespace brivvo::tunnel {

class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{500};
  static constexpr std::chrono::milliseconds kMost{30'000};

  // The next wait; `spread` in [0, 1) says where in its range it falls (0.5
  // is the middle: exactly the schedule).
  std::chrono::milliseconds next(double spread) {
    const double factor = 0.8 + 0.4 * std::clamp(spread, 0.0, 1.0);
    const auto wait = std::chrono::milliseconds(static_cast<long long>(base_.count() * factor));
    base_ = std::min(base_ * 2, kMost);
    return wait;
  }

  // After a success the next loss starts again from the first wait.
  void reset() { base_ = kFirst; }

 private:
  std::chrono::milliseconds base_ = kFirst;
};

}  // namespace brivvo::tunnel
