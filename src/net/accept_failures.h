#pragma once
// What an accept loop says about its failures (out of descriptors, say),
// which it retries every 100 ms: the first failure of a kind at once, the
// same kind again at most once an interval while it goes on, with how many
// went unsaid meanwhile, so a failure that lasts is seen without filling
// the log. Free of I/O; the loop's own task touches it.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace brivvo::net {

class AcceptFailures {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AcceptFailures(std::string what, Clock::duration interval = std::chrono::minutes(1))
      : what_(std::move(what)), interval_(interval) {}

  // The line to log for a failure with this reason, or nothing.
  std::optional<std::string> failed(const std::string& reason, Clock::time_point now) {
    // Kinds not seen for an interval are forgotten, so the table holds only
    // the few that go on.
    std::erase_if(kinds_, [&](const auto& kind) {
      return kind.first != reason && now - kind.second.lastSeen >= interval_;
    });
    auto [kind, fresh] = kinds_.try_emplace(reason, Kind{now, now, 0});
    kind->second.lastSeen = now;
    if (!fresh) {
      if (now - kind->second.saidAt < interval_) {
        ++kind->second.unsaid;
        return std::nullopt;
      }
    }
    std::string line = what_ + ": " + reason;
    if (kind->second.unsaid > 0) {
      line += " (" + std::to_string(kind->second.unsaid) + " more since it was last said)";
    }
    kind->second.saidAt = now;
    kind->second.unsaid = 0;
    return line;
  }

 private:
  struct Kind {
    Clock::time_point saidAt;
    Clock::time_point lastSeen;
    std::uint64_t unsaid;
  };

  std::string what_;
  Clock::duration interval_;
  std::map<std::string, Kind> kinds_;
};

}  // namespace brivvo::net
