// The tunnel registry's rules, event by event, without sockets: which
// registrations get a fresh tunnel, come back to a held one or are refused,
// how holds expire, and the caps per owner.

#include "server/rules/tunnel_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
// A tunnel's dashboard record, as far as the registry asks about it.
struct Record {
  bool forgotten = false;
  bool dropped() const { return forgotten; }
  void drop() { forgotten = true; }
};
using Registry = TunnelRegistry<int, Record>;  // a link is a number here
using Kind = Registry::Admission::Kind;
using Clock = Registry::Clock;

const std::string kProject = "0123abcd-0000-1111-2222-333344445555";
const std::string kOther = "99999999-0000-1111-2222-333344445555";

Registration registration(std::string projectId, std::string resume = {}, bool tcp = false,
                          std::string apiKey = {}) {
  Registration r;
  r.projectId = std::move(projectId);
  r.localPort = 3000;
  r.resume = std::move(resume);
  r.tcp = tcp;
  r.apiKey = std::move(apiKey);
  return r;
}

// Adds a fresh tunnel the way the service does, live on `link`.
Registry::Tunnel& addFresh(Registry& registry, const Registration& r, const std::string& owner,
                           int link, std::string secret, std::optional<std::uint16_t> port = {}) {
  static int names = 0;
  Registry::Tunnel tunnel;
  tunnel.name = registry.freshName([] { return "t" + std::to_string(++names); });
  tunnel.owner = owner;
  tunnel.hold.projectId = sha256(r.projectId);
  tunnel.hold.secret = sha256(secret);
  if (!r.apiKey.empty()) tunnel.hold.apiKey = sha256(r.apiKey);
  tunnel.hold.tcp = r.tcp;
  tunnel.tcpPort = port;
  tunnel.record = std::make_shared<Record>();
  tunnel.live = link;
  Registry::Tunnel* added = registry.add(std::move(tunnel));
  if (!added) throw std::logic_error("a fresh name was taken");
  return *added;
}

TEST(TunnelRegistry, ResumingTakesTheHeldTunnelOnlyWithEverythingRight) {
  Registry registry({32, 8, 10min});
  const auto t0 = Clock::now();
  ASSERT_EQ(registry.admit(registration(kProject), "address a", t0).kind, Kind::fresh);
  Registry::Tunnel& tunnel = addFresh(registry, registration(kProject), "address a", 1, "s3cret");
  const std::string name = tunnel.name;
  ASSERT_NE(registry.live(name), nullptr);
  EXPECT_EQ(*registry.live(name), 1);

  struct Case {
    const char* what;
    Registration registration;
    Kind kind;
  };
  const Case cases[] = {
      {"the project ID alone", registration(kProject), Kind::refuse},
      {"a wrong secret", registration(kProject, "wrong"), Kind::refuse},
      {"another mode", registration(kProject, "s3cret", true), Kind::refuse},
      {"a key where none was", registration(kProject, "s3cret", false, "key"), Kind::refuse},
      {"the secret for another project", registration(kOther, "s3cret"), Kind::fresh},
      {"everything right", registration(kProject, "s3cret"), Kind::resume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto admission = registry.admit(c.registration, "address a", t0 + 1s);
    EXPECT_EQ(admission.kind, c.kind);
    if (c.kind == Kind::refuse) {
      EXPECT_EQ(admission.reason, "this project ID belongs to another tunnel");
      EXPECT_FALSE(admission.tryLater);
    }
    if (c.kind == Kind::resume) {
      EXPECT_EQ(admission.held, &tunnel);
      EXPECT_EQ(admission.takeOver, 1) << "the live link is taken over";
    }
  }

  // Offline: 404 meanwhile, and the client comes back without a take-over.
  auto ended = registry.linkEnded(1, /*keep=*/true, t0 + 2s);
  ASSERT_TRUE(ended && ended->held);
  EXPECT_EQ(ended->expiresAt, t0 + 2s + 10min);
  EXPECT_EQ(registry.live(name), nullptr);
  auto back = registry.admit(registration(kProject, "s3cret"), "address a", t0 + 3s);
  ASSERT_EQ(back.kind, Kind::resume);
  EXPECT_FALSE(back.takeOver);
  registry.resume(*back.held, 2);
  EXPECT_EQ(*registry.live(name), 2);
  // The expiry of the earlier absence finds it back: nothing happens.
  EXPECT_FALSE(registry.expire(name, ended->since));
  EXPECT_EQ(registry.size(), 1u);
  // The old link's end, reported late, is not this link's.
  EXPECT_FALSE(registry.linkEnded(1, true, t0 + 4s));

  // Gone for longer than the hold: released, and the project ID is free.
  ended = registry.linkEnded(2, true, t0 + 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(registry.admit(registration(kProject, "s3cret"), "address a", t0 + 5s + 10min).kind,
            Kind::fresh);
  registry.expire(name, ended->since);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(TunnelRegistry, CapsPerOwnerReleaseTheOldestOfflineTunnelsFirst) {
  Registry registry({2, 1, 10min});
  const auto t0 = Clock::now();
  const std::string owner = "key k";
  addFresh(registry, registration("p1", {}, true), owner, 1, "s", 40001);
  addFresh(registry, registration("p2"), owner, 2, "s");
  // Both live: no room, for now.
  auto full = registry.admit(registration("p3"), owner, t0);
  EXPECT_EQ(full.kind, Kind::refuse);
  EXPECT_TRUE(full.tryLater);
  EXPECT_EQ(full.reason, "too many tunnels for this API key or address (at most 2)");
  // Another owner is not counted against this one.
  EXPECT_EQ(registry.admit(registration("p4"), "key other", t0).kind, Kind::fresh);

  // Offline ones make room, the oldest first; a released port is given back.
  ASSERT_TRUE(registry.linkEnded(1, true, t0 + 1s));
  ASSERT_TRUE(registry.linkEnded(2, true, t0 + 2s));
  auto room = registry.admit(registration("p5", {}, true), owner, t0 + 3s);
  ASSERT_EQ(room.kind, Kind::fresh);
  EXPECT_EQ(room.freedPorts, std::vector<std::uint16_t>{40001});
  EXPECT_EQ(registry.size(), 1u) << "only the oldest went";

  // A second TCP tunnel past the port cap, the one with a port live.
  addFresh(registry, registration("p5", {}, true), owner, 5, "s", 40002);
  auto ports = registry.admit(registration("p6", {}, true), owner, t0 + 4s);
  EXPECT_EQ(ports.kind, Kind::refuse);
  EXPECT_TRUE(ports.tryLater);
  EXPECT_EQ(ports.reason, "too many public TCP ports for this API key or address (at most 1)");
}

TEST(TunnelRegistry, NamesStayTakenWhileHeldAndEverythingGoesAtTheStop) {
  Registry registry({32, 8, 10min});
  const auto t0 = Clock::now();
  Registry::Tunnel& first = addFresh(registry, registration("p1", {}, true), "a", 1, "s", 40001);
  const std::string held = first.name;
  ASSERT_TRUE(registry.linkEnded(1, true, t0));
  int draws = 0;
  const std::string fresh = registry.freshName([&] { return ++draws == 1 ? held : "new"; });
  EXPECT_EQ(fresh, "new") << "a held tunnel's name is not handed out again";

  // A record the dashboard has forgotten cannot carry on.
  first.record->drop();
  EXPECT_EQ(registry.admit(registration("p1", "s", true), "a", t0 + 1s).kind, Kind::refuse);

  addFresh(registry, registration("p2"), "a", 2, "s", 40002);
  // A link ended for good (the service stopping) frees its port at once.
  auto ended = registry.linkEnded(2, /*keep=*/false, t0 + 2s);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->held);
  EXPECT_EQ(ended->freedPort, 40002);
  EXPECT_EQ(registry.releaseAll(), std::vector<std::uint16_t>{40001});
  EXPECT_EQ(registry.size(), 0u);
}

// A name decided on before a wait may be taken by the time the tunnel is
// added (a retried resume went live with it): the tunnel there stays, live
// link and all, and the caller hears so.
TEST(TunnelRegistry, AddingUnderATakenNameIsRefusedAndChangesNothing) {
  Registry registry({32, 8, 10min});
  const auto t0 = Clock::now();
  const std::string name = addFresh(registry, registration("p1"), "a", 1, "s").name;
  for (bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "held");
    if (!live) {
      ASSERT_TRUE(registry.linkEnded(1, /*keep=*/true, t0));
    }
    Registry::Tunnel again;
    again.name = name;
    again.owner = "b";
    again.tcpPort = 40009;
    again.live = 2;
    EXPECT_EQ(registry.add(std::move(again)), nullptr);
    EXPECT_EQ(registry.size(), 1u);
    const Registry::Tunnel* kept = registry.find(name);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->owner, "a");
    EXPECT_FALSE(kept->tcpPort);
    EXPECT_EQ(kept->live, live ? std::optional<int>(1) : std::nullopt);
  }
}

TEST(TunnelRegistry, ANameAskedForIsFreeOnlyWhenNobodyElseHoldsIt) {
  Registry registry({});
  const auto now = Clock::now();
  Registration first = registration(kProject);
  first.name = "shop";
  ASSERT_EQ(registry.admit(first, "key a", now).kind, Kind::fresh);
  Registry::Tunnel tunnel;
  tunnel.name = "shop";
  tunnel.owner = "key a";
  tunnel.hold.projectId = sha256(kProject);
  tunnel.record = std::make_shared<Record>();
  tunnel.live = 1;
  ASSERT_NE(registry.add(std::move(tunnel)), nullptr);

  // Live: taken, for its own owner too (a second client, no take-over).
  Registration again = registration(kOther);
  again.name = "shop";
  for (const char* owner : {"key a", "key b"}) {
    const auto admission = registry.admit(again, owner, now);
    EXPECT_EQ(admission.kind, Kind::refuse) << owner;
    EXPECT_EQ(admission.reason, "the name shop is taken");
  }

  // Held offline: still taken for anyone else, while the hold lasts.
  ASSERT_TRUE(registry.linkEnded(1, /*keep=*/true, now));
  EXPECT_EQ(registry.admit(again, "key b", now + 1s).kind, Kind::refuse);
  EXPECT_NE(registry.find("shop"), nullptr);
  // Its own owner, restarted with a new project, gets it, the hold released.
  const auto mine = registry.admit(again, "key a", now + 1s);
  EXPECT_EQ(mine.kind, Kind::fresh);
  EXPECT_EQ(mine.freedNames, std::vector<std::string>{"shop"});
  EXPECT_EQ(registry.find("shop"), nullptr);
}

TEST(TunnelRegistry, RandomNamesAvoidTheKeptOnes) {
  Registry registry({});
  int draws = 0;
  const std::string name =
      registry.freshName([&] { return ++draws < 3 ? std::string("kept") : std::string("free"); },
                         [](std::string_view candidate) { return candidate == "kept"; });
  EXPECT_EQ(name, "free");
  EXPECT_EQ(draws, 3);
}

}  // namespace
}  // namespace brivvo::server
