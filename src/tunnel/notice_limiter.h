#pragma once
// Says whether a notice about one thing (a path, say) may be printed now: at
// most once per interval for each key, so a browser retrying a broken socket
// every second costs the terminal one line a minute. The table forgets keys
// whose interval has passed, and holds at most a bounded number. Free of I/O.

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brivvo::tunnel {

class NoticeLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NoticeLimiter(Clock::duration interval = std::chrono::minutes(1),
                         std::size_t maxKeys = 1024)
      : interval_(interval), maxKeys_(maxKeys) {}

  // True (and the key's interval starts) when nothing was said about `key`
  // within the interval.
  bool allow(std::string_view key, Clock::time_point now) {
    auto found = lastSaid_.find(std::string(key));
    if (found != lastSaid_.end()) {
      if (now - found->second < interval_) return false;
      found->second = now;
      return true;
    }
    if (lastSaid_.size() >= maxKeys_) {
      std::erase_if(lastSaid_, [&](const auto& entry) { return now - entry.second >= interval_; });
      // Still full: many keys within one interval; say nothing new until
      // some expire rather than grow.
      if (lastSaid_.size() >= maxKeys_) return false;
    }
    lastSaid_.emplace(std::string(key), now);
    return true;
  }

 private:
  Clock::duration interval_;
  std::size_t maxKeys_;
  std::unordered_map<std::string, Clock::time_point> lastSaid_;
};

}  // namespace brivvo::tunnel
