#pragma once
// Which tunnels the service has and who may have them: their names, the
// tunnels a client may come back to (each held while its link is live and
// for a while after it ends), the caps per API key or address, the project
// IDs they were registered with, and resuming. It takes events and gives
// decisions, and owns no socket and no timer, so every rule is tested
// without I/O; the service carries the decisions out (it opens and closes
// the public TCP ports, runs the expiry timers, closes a link that is taken
// over). One executor drives it.
//
// `Link` is whatever stands for a live link (the service's shared pointer
// to it; a number in the tests); it is compared with ==. `Record` is the
// tunnel's dashboard record, which the registry asks only whether it has
// been dropped.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/rules/registration.h"
#include "util/sha256.h"

namespace brivvo::server {

template <class Link, class Record>
class TunnelRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Tunnels, and public TCP ports among them, per owner (an API key, or
    // the address a client without one registered from).
    std::uint32_t tunnelsPerOwner = 32;
    std::uint32_t tcpPortsPerOwner = 8;
    // How long an ended tunnel is held for its client to come back.
    std::chrono::milliseconds keepOffline{600'000};
  };

  // What the registry keeps of one tunnel.
  struct Tunnel {
    std::string name;
    // "key " and the API key's digest, or "address " and the address.
    std::string owner;
    ResumeHold hold;
    std::optional<std::uint16_t> tcpPort;
    std::shared_ptr<Record> record;
    std::optional<Link> live;
    // A pool: the name is served by several links (of several clients, or
    // several of one), `live` and these beside it. Each request goes to
    // one of them.
    bool pool = false;
    std::vector<Link> members;
    // Where the next tie among members is broken: they take turns.
    std::size_t turn = 0;
  };

  // What to do with a registration that passed the key gate.
  struct Admission {
    enum class Kind {
      fresh,   // a new tunnel: name it (freshName), open its port if it wants one, add it
      resume,  // the same tunnel on a new link: resume(held, link)
      join,    // one more link of a live pool: join(held, link)
      refuse,  // `reason`, to be said in the close frame
    };
    Kind kind = Kind::refuse;
    std::string reason;
    bool tryLater = false;  // refused for now (a cap), not for good
    Tunnel* held = nullptr;
    // Resuming: the tunnel's link that still looks alive, to be ended
    // ("taken over") before the new one goes live.
    std::optional<Link> takeOver;
    // Offline tunnels released to make room under the caps: their names,
    // and the ports among them.
    std::vector<std::string> freedNames;
    std::vector<std::uint16_t> freedPorts;
  };

  explicit TunnelRegistry(Limits limits) : limits_(limits) {}
  // New caps apply to admissions from now on; tunnels over them stay.
  void setLimits(Limits limits) { limits_ = limits; }

  Admission admit(const Registration& registration, const std::string& owner,
                  Clock::time_point now) {
    Admission admission;
    if (Tunnel* pool = poolToJoin(registration, owner)) {
      if (pool->hold.tcp != registration.tcp) {
        admission.reason = "the pool " + pool->name + " carries " +
                           (pool->hold.tcp ? "TCP" : "HTTP") + ", not this link's kind";
        return admission;
      }
      admission.kind = Admission::Kind::join;
      admission.held = pool;
      return admission;
    }
    if (Tunnel* held = findHeld(registration, now)) {
      admission.kind = Admission::Kind::resume;
      admission.held = held;
      admission.takeOver = held->live;
      return admission;
    }
    if (projectIdTaken(registration, now)) {
      admission.reason = "this project ID belongs to another tunnel";
      return admission;
    }
    if (!registration.name.empty() && !freeName(registration.name, owner, now, admission)) {
      admission.reason = "the name " + registration.name + " is taken";
      return admission;
    }
    auto any = [](const Tunnel&) { return true; };
    auto withPort = [](const Tunnel& tunnel) { return tunnel.tcpPort.has_value(); };
    if (auto refused = makeRoom(owner, any, limits_.tunnelsPerOwner, "tunnels", admission)) {
      admission.reason = *refused;
      admission.tryLater = true;
      return admission;
    }
    if (registration.tcp) {
      if (auto refused =
              makeRoom(owner, withPort, limits_.tcpPortsPerOwner, "public TCP ports", admission)) {
        admission.reason = *refused;
        admission.tryLater = true;
        return admission;
      }
    }
    admission.kind = Admission::Kind::fresh;
    return admission;
  }

  // A name no tunnel has, live or held, drawn from `draw` (random names),
  // and none that `kept` says is kept for someone.
  std::string freshName(const std::function<std::string()>& draw,
                        const std::function<bool(std::string_view)>& kept = {}) const {
    std::string name;
    do {
      name = draw();
    } while (tunnels_.count(name) > 0 || (kept && kept(name)));
    return name;
  }

  // A tunnel under its name: a fresh one live on its first link, or one
  // held for a client that comes back from another node. Nothing, with the
  // registry unchanged, when a tunnel (live or held) has the name already:
  // the caller decided on a name before something else took it, and must
  // not end up replacing that tunnel, whose link would be left running
  // with no entry.
  [[nodiscard]] Tunnel* add(Tunnel tunnel) {
    if (tunnels_.count(tunnel.name) > 0) return nullptr;
    std::string name = tunnel.name;
    auto entry = std::make_unique<Tunnel>(std::move(tunnel));
    Tunnel* added = entry.get();
    tunnels_.emplace(std::move(name), std::move(entry));
    return added;
  }

  // One more link serves the pool.
  void join(Tunnel& pool, Link link) { pool.members.push_back(std::move(link)); }

  // The held tunnel is live again on `link`.
  void resume(Tunnel& held, Link link) {
    held.hold.offlineSince.reset();
    held.live = std::move(link);
  }

  struct Ended {
    // Held for its client to come back: the caller runs expire() for it at
    // `expiresAt`, and keeps its port bound meanwhile.
    bool held = false;
    Clock::time_point since;
    Clock::time_point expiresAt;
    std::string name;
    // Released at once: its public TCP port, to be closed.
    std::optional<std::uint16_t> freedPort;
    // One link of a pool that others still serve: nothing is held or
    // released.
    bool member = false;
  };

  // The link of a tunnel ended. Its tunnel is held when `keep` (the client
  // may come back), else released. Nothing when the link is not (or no
  // longer) any tunnel's live link.
  std::optional<Ended> linkEnded(const Link& link, bool keep, Clock::time_point now) {
    for (auto it = tunnels_.begin(); it != tunnels_.end(); ++it) {
      Tunnel& tunnel = *it->second;
      Ended ended;
      ended.name = tunnel.name;
      ended.member = true;
      auto member = std::find(tunnel.members.begin(), tunnel.members.end(), link);
      if (member != tunnel.members.end()) {
        tunnel.members.erase(member);
        return ended;
      }
      if (!tunnel.live || !(*tunnel.live == link)) continue;
      if (!tunnel.members.empty()) {
        tunnel.live = std::move(tunnel.members.front());
        tunnel.members.erase(tunnel.members.begin());
        return ended;
      }
      ended.member = false;
      tunnel.live.reset();
      if (keep) {
        tunnel.hold.offlineSince = now;
        ended.held = true;
        ended.since = now;
        ended.expiresAt = now + limits_.keepOffline;
      } else {
        ended.freedPort = tunnel.tcpPort;
        tunnels_.erase(it);
      }
      return ended;
    }
    return std::nullopt;
  }

  // A held tunnel's time is up: released, unless it came back (and maybe
  // went again) since `since`. Gives the port to close, if any.
  std::optional<std::uint16_t> expire(const std::string& name, Clock::time_point since) {
    auto found = tunnels_.find(name);
    if (found == tunnels_.end()) return std::nullopt;
    const Tunnel& tunnel = *found->second;
    if (tunnel.live || tunnel.hold.offlineSince != since) return std::nullopt;
    std::optional<std::uint16_t> port = tunnel.tcpPort;
    tunnels_.erase(found);
    return port;
  }

  // The service is stopping: nobody comes back to a service that is gone.
  // Gives every port to close.
  std::vector<std::uint16_t> releaseAll() {
    std::vector<std::uint16_t> ports;
    for (const auto& [name, tunnel] : tunnels_) {
      if (tunnel->tcpPort) ports.push_back(*tunnel->tcpPort);
    }
    tunnels_.clear();
    return ports;
  }

  // The tunnel with this name, live or held; nothing for an unknown name.
  const Tunnel* find(std::string_view name) const {
    auto found = tunnels_.find(name);
    return found == tunnels_.end() ? nullptr : found->second.get();
  }

  // Whether this registration would join a pool live here.
  bool wouldJoin(const Registration& registration, const std::string& owner) {
    return poolToJoin(registration, owner) != nullptr;
  }

  // Whether this registration would resume a tunnel held here.
  bool wouldResume(const Registration& registration, Clock::time_point now) {
    return findHeld(registration, now) != nullptr;
  }

  // Takes a tunnel out, live or held (another node took it over). Gives
  // what it was, for its link to be ended and its port closed.
  std::optional<Tunnel> drop(std::string_view name) {
    auto found = tunnels_.find(name);
    if (found == tunnels_.end()) return std::nullopt;
    Tunnel dropped = std::move(*found->second);
    tunnels_.erase(found);
    return dropped;
  }

  // The live link of the tunnel with this name; nothing for an unknown
  // name and for a tunnel that is offline (it answers 404 meanwhile).
  const Link* live(std::string_view name) const {
    auto found = tunnels_.find(name);
    if (found == tunnels_.end() || !found->second->live) return nullptr;
    return &*found->second->live;
  }

  // Every live link, a pool's members included, for totals.
  template <class Visit>
  void forEachLive(Visit visit) const {
    for (const auto& [name, tunnel] : tunnels_) {
      if (!tunnel->live) continue;
      visit(*tunnel->live);
      for (const Link& member : tunnel->members) visit(member);
    }
  }

  // Tunnels with a live link (a pool counts once).
  std::size_t liveCount() const {
    std::size_t count = 0;
    for (const auto& [name, tunnel] : tunnels_) count += tunnel->live.has_value();
    return count;
  }

  // The tunnel with this name, for the service to choose among a pool's
  // links.
  Tunnel* findMutable(std::string_view name) {
    auto found = tunnels_.find(name);
    return found == tunnels_.end() ? nullptr : found->second.get();
  }
  std::size_t size() const { return tunnels_.size(); }

 private:
  // The live pool this registration may join: it asks for the pool's name
  // as a pool member too, and it is the pool's own, by the same API key or
  // (one client's further links, with or without keys) by the tunnel's
  // resume secret.
  Tunnel* poolToJoin(const Registration& registration, const std::string& owner) {
    if (!registration.pool || registration.name.empty()) return nullptr;
    auto found = tunnels_.find(registration.name);
    if (found == tunnels_.end()) return nullptr;
    Tunnel& tunnel = *found->second;
    if (!tunnel.live || !tunnel.pool) return nullptr;
    const bool sameKey = !registration.apiKey.empty() && tunnel.owner == owner;
    const bool sameClient =
        !registration.resume.empty() && sameDigest(tunnel.hold.secret, sha256(registration.resume));
    return sameKey || sameClient ? &tunnel : nullptr;
  }

  bool current(const Tunnel& tunnel, Clock::time_point now) const {
    return !tunnel.hold.offlineSince || now - *tunnel.hold.offlineSince < limits_.keepOffline;
  }

  // The held tunnel this registration may take, if any. Every hold is
  // compared, with no early exit, so the time taken does not say which one
  // matched.
  Tunnel* findHeld(const Registration& registration, Clock::time_point now) {
    if (registration.resume.empty()) return nullptr;
    Tunnel* found = nullptr;
    for (auto& [name, tunnel] : tunnels_) {
      if (mayResume(tunnel->hold, registration, now, limits_.keepOffline)) found = tunnel.get();
    }
    // A record the dashboard table has already forgotten cannot carry on.
    if (found && found->record && found->record->dropped()) return nullptr;
    return found;
  }

  // A live or held tunnel registered with this project ID: it belongs to
  // that tunnel (and its dashboard), so nobody else may take it. Every hold
  // is compared.
  bool projectIdTaken(const Registration& registration, Clock::time_point now) const {
    const Sha256Digest wanted = sha256(registration.projectId);
    bool taken = false;
    for (const auto& [name, tunnel] : tunnels_) {
      taken |= current(*tunnel, now) && sameDigest(tunnel->hold.projectId, wanted);
    }
    return taken;
  }

  // Whether a registration asking for `name` may have it: nobody has it, or
  // only a tunnel of the same owner that is offline (its client restarted
  // and asks again), or one whose hold is over; such a tunnel is released
  // into the admission.
  bool freeName(const std::string& name, const std::string& owner, Clock::time_point now,
                Admission& admission) {
    auto found = tunnels_.find(name);
    if (found == tunnels_.end()) return true;
    const Tunnel& tunnel = *found->second;
    if (tunnel.live) return false;
    if (tunnel.owner != owner && current(tunnel, now)) return false;
    if (tunnel.tcpPort) admission.freedPorts.push_back(*tunnel.tcpPort);
    admission.freedNames.push_back(name);
    tunnels_.erase(found);
    return true;
  }

  // Makes room under a cap for one more of the owner's tunnels that `counts`
  // picks: the owner's oldest offline ones go, while that is enough. The
  // reason to refuse when it is not.
  template <class Counts>
  std::optional<std::string> makeRoom(const std::string& owner, Counts counts, std::uint32_t cap,
                                      std::string_view what, Admission& admission) {
    auto owned = [&] {
      std::size_t n = 0;
      for (const auto& [name, tunnel] : tunnels_) n += tunnel->owner == owner && counts(*tunnel);
      return n;
    };
    while (owned() >= cap) {
      auto oldest = tunnels_.end();
      for (auto it = tunnels_.begin(); it != tunnels_.end(); ++it) {
        const Tunnel& tunnel = *it->second;
        if (tunnel.owner != owner || !tunnel.hold.offlineSince || !counts(tunnel)) continue;
        if (oldest == tunnels_.end() ||
            *tunnel.hold.offlineSince < *oldest->second->hold.offlineSince) {
          oldest = it;
        }
      }
      if (oldest == tunnels_.end()) {
        return "too many " + std::string(what) + " for this API key or address (at most " +
               std::to_string(cap) + ")";
      }
      if (oldest->second->tcpPort) admission.freedPorts.push_back(*oldest->second->tcpPort);
      admission.freedNames.push_back(oldest->first);
      tunnels_.erase(oldest);
    }
    return std::nullopt;
  }

  Limits limits_;
  std::map<std::string, std::unique_ptr<Tunnel>, std::less<>> tunnels_;
};

}  // namespace brivvo::server
