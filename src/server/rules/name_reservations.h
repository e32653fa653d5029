#pragma once
// Names a tunnel asked for and the API keys that keep them. The first key
// to use a name reserves it: the name stays that key's for a while after
// its last use (`keep`), and any other key is refused it, live or not. A
// key keeps at most `perKey` names so; names the operator gave a key in the
// API key file are that key's for good and do not count. Keys are known
// only by their SHA-256 digests, here and in the saved form. Free of I/O and
// of clocks: every call is told the time (seconds since the epoch).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/sha256.h"

namespace brivvo::server {

// How long a reservation lasts after its last use, and how many one key
// keeps.
struct NameRules {
  std::chrono::seconds keep{std::chrono::hours(24 * 30)};
  std::uint32_t perKey = 5;
};

class NameReservations {
 public:
  using Seconds = std::int64_t;
  using Rules = NameRules;

  NameReservations() = default;
  explicit NameReservations(Rules rules) : rules_(rules) {}
  void setRules(Rules rules) { rules_ = rules; }

  // The operator's reservations (from the API key file), replacing the ones
  // given before. A name that a key had reserved by use and that the
  // operator now gives another key goes to that key.
  void setFixed(const std::map<std::string, Sha256Digest, std::less<>>& names);

  // Why the key may not take the name now, in words for the client; nothing
  // when it may.
  std::optional<std::string> refusal(std::string_view name, const Sha256Digest& key,
                                     Seconds now) const;
  // The operator's names alone: why the key may not take a name the API
  // key file gives another key; nothing otherwise.
  std::optional<std::string> fixedRefusal(std::string_view name, const Sha256Digest& key) const;
  bool fixedFor(std::string_view name, const Sha256Digest& key) const;
  const Rules& rules() const { return rules_; }

  // Whether anyone keeps the name now (a fresh random name avoids it).
  bool kept(std::string_view name, Seconds now) const;

  // The key uses the name from now: reserved to it, or its reservation
  // renewed. Gives whether the saved form changed.
  bool use(std::string_view name, const Sha256Digest& key, Seconds now);

  // Reservations whose time is up go. Gives whether any went.
  bool prune(Seconds now);

  // The saved form: {"names":[{"key":"<digest hex>","last_used":N,"name":"…"},…],
  // "version":1}, the reservations made by use only (fixed ones come from
  // the API key file each start).
  std::string save() const;
  // Takes the saved form back, replacing what was made by use. Fails on
  // text that is not that form; entries with a bad name or digest are
  // skipped.
  Expected<void> load(std::string_view text);

  // Reservations made by use (the operator's aside).
  std::size_t size() const { return used_.size(); }

 private:
  struct Used {
    Sha256Digest key{};
    Seconds lastUsed = 0;
  };
  bool current(const Used& used, Seconds now) const;
  std::uint32_t keptBy(const Sha256Digest& key, Seconds now) const;

  Rules rules_;
  std::map<std::string, Sha256Digest, std::less<>> fixed_;
  std::map<std::string, Used, std::less<>> used_;
};

}  // namespace brivvo::server
