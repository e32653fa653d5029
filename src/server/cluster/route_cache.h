#pragma once
// What a node remembers of where tunnels are, so a busy tunnel is not
// looked up in Redis for every request. Each entry is kept until its own
// time is up; the table holds at most `capacity` entries, so names that
// visitors make up (each one an entry) cannot grow it: entries past their
// time go whenever one is added, and a full table gives up the entry whose
// time is up soonest. Free of I/O; one executor drives it.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace brivvo::server {

template <class Route>
class RouteCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RouteCache(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

  // The route kept for `name` while its time lasts; nothing once it is up
  // (and the entry goes).
  const Route* find(const std::string& name, Clock::time_point now) {
    auto found = entries_.find(name);
    if (found == entries_.end()) return nullptr;
    if (now >= found->second.until) {
      erase(found);
      return nullptr;
    }
    return &found->second.route;
  }

  // Keeps `route` for `name` until `until`, in place of what was kept.
  void put(const std::string& name, Route route, Clock::time_point until, Clock::time_point now) {
    forget(name);
    while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
      entries_.erase(byExpiry_.begin()->second);
      byExpiry_.erase(byExpiry_.begin());
    }
    if (entries_.size() >= capacity_) {
      entries_.erase(byExpiry_.begin()->second);
      byExpiry_.erase(byExpiry_.begin());
    }
    auto expiry = byExpiry_.emplace(until, name);
    entries_.emplace(name, Entry{std::move(route), until, expiry});
  }

  void forget(const std::string& name) {
    auto found = entries_.find(name);
    if (found != entries_.end()) erase(found);
  }

  std::size_t size() const { return entries_.size(); }

 private:
  using ExpiryIndex = std::multimap<Clock::time_point, std::string>;
  struct Entry {
    Route route;
    Clock::time_point until;
    typename ExpiryIndex::iterator expiry;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  void erase(typename Entries::iterator entry) {
    byExpiry_.erase(entry->second.expiry);
    entries_.erase(entry);
  }

  std::size_t capacity_;
  Entries entries_;
  // The same entries by the time they are up, soonest first.
  ExpiryIndex byExpiry_;
};

}  // namespace brivvo::server
