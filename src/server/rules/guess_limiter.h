#pragma once
// How many wrong secrets (API keys, dashboard tokens; in a cluster, tunnel
// names nobody claims, each a lookup in Redis) one visitor may try:
// each address has a bucket of `perMinute` attempts that refills evenly over
// a minute; a wrong guess takes one, and with the bucket empty every attempt
// (right or wrong) is turned away until it refills. IPv6 addresses count by
// their /64, which one visitor usually holds whole. Free of I/O; touched on
// the service's one thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brivvo::server {

class GuessLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GuessLimiter(std::uint32_t perMinute, std::size_t maxAddresses = 65536)
      : perMinute_(perMinute), maxAddresses_(maxAddresses) {}

  // Empty when an attempt from this address may be checked now; else how
  // long until one may (whole seconds, at least 1), for Retry-After.
  std::optional<std::chrono::seconds> blocked(std::string_view address, Clock::time_point now) {
    auto found = buckets_.find(keyOf(address));
    if (found == buckets_.end()) return std::nullopt;
    const double tokens = refilled(found->second, now);
    if (tokens >= 1.0) return std::nullopt;
    const double secondsToOne = (1.0 - tokens) * 60.0 / perMinute_;
    return std::chrono::seconds(static_cast<std::int64_t>(secondsToOne) + 1);
  }

  // A wrong secret from this address.
  void failed(std::string_view address, Clock::time_point now) {
    const std::string key = keyOf(address);
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
      makeRoom(now);
      found = buckets_.emplace(key, Bucket{static_cast<double>(perMinute_), now}).first;
    }
    Bucket& bucket = found->second;
    bucket.tokens = refilled(bucket, now) - 1.0;
    if (bucket.tokens < 0) bucket.tokens = 0;
    bucket.at = now;
  }

  std::size_t size() const { return buckets_.size(); }
  // A new rate: buckets refill at it from now on, holding no more than it.
  void setPerMinute(std::uint32_t perMinute) { perMinute_ = perMinute; }

  // "2001:db8:1:2::5" and "2001:db8:1:2:ffff::1" share a key; IPv4 addresses
  // are their own key.
  static std::string keyOf(std::string_view address) {
    if (address.find(':') == std::string_view::npos) return std::string(address);
    // An IPv4 visitor on a dual-stack listener.
    constexpr std::string_view kMapped = "::ffff:";
    if (address.substr(0, kMapped.size()) == kMapped &&
        address.find('.') != std::string_view::npos) {
      return std::string(address.substr(kMapped.size()));
    }
    // Expand to eight groups only as far as the first four need.
    std::string groups[4];
    std::size_t filled = 0;
    std::size_t at = 0;
    while (filled < 4 && at <= address.size()) {
      const std::size_t end = std::min(address.find(':', at), address.size());
      if (end == at && at + 1 < address.size() && address[at + 1] == ':') break;  // "::"
      if (end == at) break;
      groups[filled++] = std::string(address.substr(at, end - at));
      at = end + 1;
    }
    std::string key;
    for (std::size_t i = 0; i < 4; ++i) {
      key += i < filled ? groups[i] : "0";
      key += ':';
    }
    return key + ":/64";
  }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };

  double refilled(const Bucket& bucket, Clock::time_point now) const {
    const double minutes = std::chrono::duration<double>(now - bucket.at).count() / 60.0;
    const double tokens = bucket.tokens + minutes * perMinute_;
    return tokens > perMinute_ ? perMinute_ : tokens;
  }

  // Buckets that have refilled carry nothing worth keeping. If every one is
  // still draining, the oldest goes: a visitor with more addresses than
  // this can guess faster, but the table stays bounded.
  void makeRoom(Clock::time_point now) {
    if (buckets_.size() < maxAddresses_) return;
    std::erase_if(buckets_,
                  [&](const auto& entry) { return refilled(entry.second, now) >= perMinute_; });
    if (buckets_.size() < maxAddresses_) return;
    auto oldest = buckets_.begin();
    for (auto it = buckets_.begin(); it != buckets_.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    buckets_.erase(oldest);
  }

  double perMinute_;
  std::size_t maxAddresses_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace brivvo::server
