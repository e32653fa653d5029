// The cluster's shared registry against a real redis-server on loopback:
// claims, their renewal, epochs, routes, resume records; and the small
// pieces of the cluster that need no Redis.

#include "server/cluster/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "server/harness.h"
#include "server/quiet_peer.h"
#include "server/record/metrics.h"
#include "server/cluster/node_link.h"
#include "server/rules/options.h"
#include "server/cluster/redis.h"
#include "server/cluster/membership.h"
#include "server/registry/service.h"
#include "util/hex.h"
#include "util/report_escaped.h"
#include "util/sha256.h"

namespace brivvo::servertest {
namespace {

namespace asio = boost::asio;
using server::Cluster;
using server::ClusterSettings;
using server::Redis;
using server::RedisAddress;
using ::testing::HasSubstr;

// Rows marked false leave host, port and db as fillers, because the loop below stops at them
// before comparing those fields.
TEST(ClusterPieces, RedisAddresses) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    std::uint16_t port;
    int db;
  };
  for (const Case& c : std::vector<Case>{
           {"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, 0},
           {"redis://redis.internal", true, "redis.internal", 6379, 0},
           {"redis://[::1]:7000/3", true, "::1", 7000, 3},
           {"redis://10.0.0.5:6379/12", true, "10.0.0.5", 6379, 12},
           {"http://127.0.0.1:6379", false, "", 0, 0},
           {"redis://:6379", false, "", 0, 0},
           {"redis://host:0", false, "", 0, 0},
           {"redis://host:6379/x", false, "", 0, 0},
           {"redis://host:6379/", false, "", 0, 0},
       }) {
    auto parsed = server::parseRedisAddress(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    // A refused address has no parsed value, so the dereferences below must not be reached for it.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->db, c.db) << c.text;
  }
}

TEST(ClusterPieces, EverySampleGetsTheNodeLabel) {
  const std::string text =
      "# HELP brivvo_tunnels Live tunnels.\n"
      "# TYPE brivvo_tunnels gauge\n"
      "brivvo_tunnels 3\n"
      "brivvo_requests_total{status=\"2xx\"} 10\n"
      "brivvo_odd{} 1\n";
  // Comment lines pass through unchanged. The new label goes in front of those a sample already
  // has, with a comma between; empty braces get it without a comma.
  EXPECT_EQ(server::withLabel(text, "node", "10.0.0.2:7900"),
            "# HELP brivvo_tunnels Live tunnels.\n"
            "# TYPE brivvo_tunnels gauge\n"
            "brivvo_tunnels{node=\"10.0.0.2:7900\"} 3\n"
            "brivvo_requests_total{node=\"10.0.0.2:7900\",status=\"2xx\"} 10\n"
            "brivvo_odd{node=\"10.0.0.2:7900\"} 1\n");
  // A quote inside the label's value has to be escaped, or it would end the value early and break
  // the line for whoever reads the metrics.
  EXPECT_THAT(server::withLabel("x 1\n", "node", "a\"b"), HasSubstr("x{node=\"a\\\"b\"} 1"));
}

TEST(ClusterPieces, ResumeRecordsRoundTripAndRejectJunk) {
  server::ResumeRecord record;
  record.name = "abc123";
  record.tcpPort = 40001;
  record.projectDigest = std::string(64, 'a');
  // The owner holds control bytes on purpose: as hex it travels through the JSON as plain text and
  // must come back byte for byte.
  record.owner = hexOf("key \x01\x02");
  record.tcp = true;
  auto back = server::parseResumeRecord(server::resumeRecordJson(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "abc123");
  EXPECT_EQ(back->tcpPort, 40001);
  EXPECT_EQ(back->projectDigest, record.projectDigest);
  EXPECT_EQ(unhex(back->owner), "key \x01\x02");
  EXPECT_TRUE(back->tcp);
  // Junk ranges from no JSON at all, through the wrong kind of value and missing fields, to a port
  // of 70000, past the 65535 that a TCP port can be.
  for (std::string junk : {"", "[]", R"({"name":"a"})",
                           R"({"name":"a","project":"","key":"","owner":"","port":70000})"}) {
    EXPECT_FALSE(server::parseResumeRecord(junk)) << junk;
  }
  // An odd number of digits cannot make whole bytes, and z is not a hex digit; both give nothing
  // instead of a partial result.
  EXPECT_FALSE(unhex("abc"));
  EXPECT_FALSE(unhex("zz"));
}

TEST(ClusterPieces, GreetingLinesTakeOnlyTheirOneShape) {
  const std::string proof(64, 'c');
  struct Good {
    std::string line;
    std::string tunnel, scheme, visitor;
  };
  // The shape is a 64-character proof, tunnel, scheme and visitor, with single spaces between. The
  // last row sits on the limit: 128 characters for tunnel and for visitor pass, while 129 is
  // refused in the list below.
  for (const Good& c : std::vector<Good>{
           {proof + " abc http 203.0.113.9", "abc", "http", "203.0.113.9"},
           {proof + " abc https [2001:db8::1]:443", "abc", "https", "[2001:db8::1]:443"},
           {proof + " tcp:40001 tcp [::1]:5000", "tcp:40001", "tcp", "[::1]:5000"},
           {proof + " " + std::string(128, 't') + " http " + std::string(128, 'v'),
            std::string(128, 't'), "http", std::string(128, 'v')},
       }) {
    auto parsed = server::parseGreetingLine(c.line);
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(parsed->proof, proof);
    EXPECT_EQ(parsed->greeting.tunnel, c.tunnel);
    EXPECT_EQ(parsed->greeting.scheme, c.scheme);
    EXPECT_EQ(parsed->greeting.visitor, c.visitor);
  }
  // Spacing is strict because a tolerant split would let two different lines mean the same
  // greeting. Control bytes, bytes outside ASCII, schemes in capitals and proofs of 63 or 65
  // characters are refused too.
  for (const std::string& bad : std::vector<std::string>{
           "",
           proof,
           proof + " abc",
           proof + " abc http",                    // no visitor
           proof + " abc http ",                   // an empty visitor
           " " + proof + " abc http 203.0.113.9",  // a leading space
           proof + "  abc http 203.0.113.9",       // two spaces
           proof + " abc  http 203.0.113.9",
           proof + " abc http  203.0.113.9",
           proof + " abc http 203.0.113.9 ",       // a trailing space
           proof + " abc http 203.0.113.9 extra",  // a fifth part
           proof + " abc\thttp 203.0.113.9",
           proof + " a\x01c http 203.0.113.9",
           proof + " abc http 203.0.113.\x7f",
           proof + " ab\xc3\xa9 http 203.0.113.9",
           proof + " " + std::string(129, 't') + " http 203.0.113.9",
           proof + " abc http " + std::string(129, 'v'),
           proof + " abc ftp 203.0.113.9",
           proof + " abc HTTP 203.0.113.9",
           std::string(63, 'c') + " abc http 203.0.113.9",
           std::string(65, 'c') + " abc http 203.0.113.9",
       }) {
    EXPECT_FALSE(server::parseGreetingLine(bad)) << bad;
  }
}

// Runs `test` as a coroutine on a fresh io_context, at most `limit`.
template <class Test>
void runFor(std::chrono::seconds limit, Test test) {
  asio::io_context ioc;
  bool done = false;
  std::exception_ptr failure;
  // The coroutine reads its captures through the closure it was called on, so `test` has to
  // outlive it. As a parameter it is destroyed after `ioc`, which takes an unfinished coroutine
  // down with it.
  asio::co_spawn(ioc, test(ioc), [&](std::exception_ptr error) {
    failure = error;
    done = true;
  });
  // Returns early once no work is left; a coroutine still waiting at the limit leaves `done`
  // false.
  ioc.run_for(limit);
  // Rethrown here, outside the handler, so that an exception from the test body reaches gtest as
  // the failure of this test.
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(done) << "the test did not finish in time";
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds time) {
  // The timer lives in the coroutine's frame, so it stays alive for the whole wait without help
  // from the caller.
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// The lifetimes are short so that a test can outwait them: a sleep of 1500 ms is two and a half
// times the 600 ms of a claim. Offline keeping is set to a minute, longer than the tests may run.
ClusterSettings quickSettings(std::uint16_t redisPort, std::string address) {
  ClusterSettings settings;
  settings.redis = RedisAddress{"127.0.0.1", redisPort, 0, {}, {}};
  settings.nodeAddress = std::move(address);
  settings.nodeTtl = std::chrono::milliseconds(300);
  settings.claimTtl = std::chrono::milliseconds(600);
  settings.keepOffline = std::chrono::milliseconds(60'000);
  return settings;
}

Cluster::Claim claimOf(const std::string& name) {
  Cluster::Claim claim;
  claim.name = name;
  // Adding the name keeps the resume digests of two claims apart, so one claim's record cannot
  // stand in for another's. It is a filler, not the digest of a real secret.
  claim.resumeDigest = std::string(64, 'b') + name;
  claim.record.name = name;
  return claim;
}

// Polls up to 100 times with 20 ms between, so for about two seconds. Running out of tries is not
// reported here; the claim the caller makes next is what fails.
asio::awaitable<void> untilUp(Cluster& cluster) {
  for (int i = 0; i < 100 && !cluster.mayClaim(); ++i)
    co_await sleepFor(std::chrono::milliseconds(20));
}

TEST(ClusterRegistry, NamesAreOneNodesAndTheHigherEpochWins) {
  RedisProcess redis;
  runFor(std::chrono::seconds(30), [&](asio::io_context& ioc) -> asio::awaitable<void> {
    Cluster a(ioc.get_executor(), quickSettings(redis.port(), "127.0.0.1:1"));
    Cluster b(ioc.get_executor(), quickSettings(redis.port(), "127.0.0.2:2"));
    std::vector<std::string> lostByA;
    // Set before start(), so that no loss goes unrecorded. The checks below compare the whole
    // list, so a name reported twice would fail them as well as one not reported.
    a.onLost = [&](const std::string& name) { lostByA.push_back(name); };
    a.start();
    b.start();
    co_await untilUp(a);
    co_await untilUp(b);

    const Cluster::Claim abc = claimOf("abc");
    auto first = co_await a.claim(abc);
    auto second = co_await b.claim(abc);
    // A claim answers on two levels: ok() says that the registry could be asked, and the value
    // inside says whether the name was won. A name held elsewhere is therefore ok() with false,
    // not an error.
    EXPECT_TRUE(first.ok() && *first);
    EXPECT_TRUE(second.ok() && !*second);  // two nodes cannot hold one name

    // Several renewal cycles later the claim and its route still stand.
    co_await sleepFor(std::chrono::milliseconds(1500));
    // The wait before this is longer than twice the claim's 600 ms lifetime, so a claim that was
    // not renewed would have run out by now.
    auto route = co_await b.route("abc");
    EXPECT_TRUE(route.ok() && route->kind == Cluster::Location::Kind::node);
    // gtest's ASSERT macros contain a plain return, which a coroutine may not have. Inside these
    // lambdas a value is therefore guarded by a condition before it is read.
    if (route) {
      EXPECT_EQ(route->address, "127.0.0.1:1");
    }
    auto unknown = co_await b.route("nobody");
    EXPECT_TRUE(unknown.ok() && unknown->kind == Cluster::Location::Kind::none);
    EXPECT_TRUE(lostByA.empty());

    // A stale claim written back with a lower epoch (an old replica after a
    // fail-over) loses to the node's renewal; one with a higher epoch wins,
    // and the node is told.
    Redis raw(ioc.get_executor(), RedisAddress{"127.0.0.1", redis.port(), 0, {}, {}});
    bool rawEnded = false;
    // maintain() runs beside the test and uses `raw`, while its handler writes `rawEnded`. Both
    // live in this coroutine's frame, so the test must see the task end before it returns.
    asio::co_spawn(ioc, raw.maintain(), [&](std::exception_ptr) { rawEnded = true; });
    for (int i = 0; i < 100 && !raw.up(); ++i) co_await sleepFor(std::chrono::milliseconds(20));
    // A name's value is the holder's node ID, a space and the epoch. Epoch 0 makes this one older
    // than the claim that the node holds.
    const std::vector<std::string> stale{"SET", "brivvo:name:abc", "elsewhere 0"};
    (void)co_await raw.command(stale);
    // Long enough for the node to renew and come across the foreign value; reading at once would
    // still show what was just written.
    co_await sleepFor(std::chrono::milliseconds(400));
    const std::vector<std::string> get{"GET", "brivvo:name:abc"};
    auto kept = co_await raw.command(get);
    // rfind from position 0 tests for a prefix. The space belongs to it, so that a longer node ID
    // beginning the same way does not match.
    EXPECT_TRUE(kept.ok() && kept->text.rfind(a.nodeId() + " ", 0) == 0)
        << (kept ? kept->text : kept.error().message);
    EXPECT_TRUE(lostByA.empty());
    const std::vector<std::string> newer{"SET", "brivvo:name:abc", "elsewhere 999999"};
    (void)co_await raw.command(newer);
    co_await sleepFor(std::chrono::milliseconds(400));
    EXPECT_EQ(lostByA, std::vector<std::string>{"abc"});
    auto after = co_await raw.command(get);
    // The losing node must also leave the newer value in place instead of writing its own claim
    // over it.
    EXPECT_TRUE(after.ok() && after->text == "elsewhere 999999");

    // A take-over from another node (a client resumed there) wins the same
    // way.
    const Cluster::Claim xyz = claimOf("xyz");
    auto claimed = co_await a.claim(xyz);
    EXPECT_TRUE(claimed.ok() && *claimed);
    // Unlike claim(), which was refused for "abc" while the other node held it, takeOver()
    // succeeds on a held name. The former holder is told later, hence the wait before its list is
    // checked.
    auto taken = co_await b.takeOver(xyz);
    EXPECT_TRUE(taken.ok());
    co_await sleepFor(std::chrono::milliseconds(400));
    EXPECT_EQ(lostByA, (std::vector<std::string>{"abc", "xyz"}));
    // Forgetting is weaker than releasing: afterwards the name must still lead to this node and
    // its resume record must still be found.
    b.forget("xyz");
    auto moved = co_await a.route("xyz");
    EXPECT_TRUE(moved.ok() && moved->address == "127.0.0.2:2");

    // The resume record lives beside the claim; a release takes it away.
    auto record = co_await a.findResume(xyz.resumeDigest);
    EXPECT_TRUE(record && record->name == "xyz");
    b.release("xyz");
    // release() gives nothing to wait for, so this pause lets the removal reach Redis before the
    // record is looked up.
    co_await sleepFor(std::chrono::milliseconds(100));
    auto released = co_await a.findResume(xyz.resumeDigest);
    EXPECT_FALSE(released);

    // A node that leaves takes its key away at once: its tunnels read as
    // between links.
    const Cluster::Claim held = claimOf("held");
    (void)co_await b.claim(held);
    co_await b.leave();
    a.forget("held");
    auto gone = co_await a.route("held");
    // "gone" differs from the "none" that an unknown name gave above: the claim still stands, but
    // the node it names has no key any more.
    EXPECT_TRUE(gone.ok() && gone->kind == Cluster::Location::Kind::gone);
    raw.stop();
    while (!rawEnded) co_await sleepFor(std::chrono::milliseconds(10));
    // stop() only asks for the end and stopped() waits for it. Both are needed before the cluster
    // object goes out of scope.
    a.stop();
    co_await a.stopped();
  });
}

TEST(ClusterRegistry, ClaimsComeBackAfterRedisLosesThemAndFailClearlyMeanwhile) {
  RedisProcess redis;
  runFor(std::chrono::seconds(40), [&](asio::io_context& ioc) -> asio::awaitable<void> {
    Cluster a(ioc.get_executor(), quickSettings(redis.port(), "127.0.0.1:1"));
    a.start();
    co_await untilUp(a);
    const Cluster::Claim name = claimOf("kept");
    auto claimed = co_await a.claim(name);
    EXPECT_TRUE(claimed.ok() && *claimed);

    redis.stop();
    // The node has to notice the broken connection first; until then a claim could fail for
    // another reason than the one checked below.
    for (int i = 0; i < 100 && a.redisUp(); ++i) co_await sleepFor(std::chrono::milliseconds(20));
    EXPECT_FALSE(a.redisUp());
    const Cluster::Claim fresh = claimOf("new");
    auto refused = co_await a.claim(fresh);
    // Not ok() this time, in contrast to a taken name: the caller can tell "could not ask" from
    // "someone else has it".
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_THAT(refused.error().message, HasSubstr("Redis is unavailable"));
    }

    // Back, and empty: the node claims again what it holds, by itself.
    redis.start();
    // The node keeps the port it was made with, so it finds Redis again only because the server
    // comes back on that same port.
    co_await untilUp(a);
    co_await sleepFor(std::chrono::milliseconds(300));
    // The second node is created after the loss and remembers nothing, so what it learns about
    // "kept" has to come from the claim written again.
    Cluster b(ioc.get_executor(), quickSettings(redis.port(), "127.0.0.2:2"));
    b.start();
    co_await untilUp(b);
    auto route = co_await b.route("kept");
    EXPECT_TRUE(route.ok() && route->kind == Cluster::Location::Kind::node);
    auto again = co_await b.claim(name);
    EXPECT_TRUE(again.ok() && !*again);
    a.stop();
    b.stop();
    co_await a.stopped();
    co_await b.stopped();
  });
}

// Redis came back empty, its epoch counter started over: until the node
// has raised the counter above the epochs it holds, it claims nothing, so
// a new claim never loses to one of its older ones.
TEST(ClusterRegistry, ClaimsWaitUntilTheEpochCounterIsRaisedAgain) {
  RedisProcess redis;
  runFor(std::chrono::seconds(30), [&](asio::io_context& ioc) -> asio::awaitable<void> {
    Redis raw(ioc.get_executor(), RedisAddress{"127.0.0.1", redis.port(), 0, {}, {}});
    bool rawEnded = false;
    asio::co_spawn(ioc, raw.maintain(), [&](std::exception_ptr) { rawEnded = true; });
    for (int i = 0; i < 100 && !raw.up(); ++i) co_await sleepFor(std::chrono::milliseconds(20));
    // With the counter at 100 the kept claim gets epoch 101, which is the number the last check
    // compares with. Had the counter simply started over, a fresh claim would get a far lower one.
    const std::vector<std::string> highEpoch{"SET", "brivvo:epoch", "100"};
    (void)co_await raw.command(highEpoch);

    Cluster a(ioc.get_executor(), quickSettings(redis.port(), "127.0.0.1:1"));
    a.start();
    co_await untilUp(a);
    auto kept = co_await a.claim(claimOf("kept"));
    EXPECT_TRUE(kept.ok() && *kept);

    // Redis loses everything while the node is away, and the counter
    // cannot be raised when it is back (scripts are refused for now).
    const std::vector<std::string> noScripts{"ACL", "SETUSER", "default", "-eval"};
    // SKIPME spares the connection that sends the command, so `raw` can go on steering Redis while
    // the node's connection is dropped.
    const std::vector<std::string> cut{"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"};
    const std::vector<std::string> flush{"FLUSHALL"};
    // The order matters: scripts are refused before the connection is cut, so the node cannot
    // raise the counter in the moment between reconnecting and the refusal.
    EXPECT_TRUE((co_await raw.command(noScripts)).ok());
    EXPECT_TRUE((co_await raw.command(cut)).ok());
    EXPECT_TRUE((co_await raw.command(flush)).ok());
    // The node sets its key again after it has tried to raise the counter.
    const std::vector<std::string> nodeKey{"EXISTS", "brivvo:node:" + a.nodeId()};
    for (int i = 0; i < 200; ++i) {
      auto exists = co_await raw.command(nodeKey);
      // EXISTS answers with the number of keys found. The flush removed the node's key, so a 1
      // means that the node has written it again since.
      if (exists && exists->integer == 1) break;
      co_await sleepFor(std::chrono::milliseconds(20));
    }
    // The connection is back while the counter is not yet raised, so what holds claims up from
    // here is the counter and not a missing link.
    EXPECT_TRUE(a.redisUp());

    const std::vector<std::string> scripts{"ACL", "SETUSER", "default", "+eval"};
    EXPECT_TRUE((co_await raw.command(scripts)).ok());
    Expected<bool> fresh = false;
    for (int i = 0; i < 100; ++i) {
      // Early tries may be refused until the node has raised the counter, so the claim is
      // repeated, with 20 ms between tries, until it is won.
      fresh = co_await a.claim(claimOf("fresh"));
      if (fresh && *fresh) break;
      co_await sleepFor(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fresh.ok() && *fresh) << (fresh ? "" : fresh.error().message);
    const std::vector<std::string> get{"GET", "brivvo:name:fresh"};
    auto value = co_await raw.command(get);
    const std::string text = value ? value->text : value.error().message;
    // Takes what follows the space, so "<node> 102" gives "102". Without a space, find() returns
    // npos, adding 1 wraps to 0 and the whole text is kept; text that does not start with a number
    // then reads as 0 and fails the check.
    const std::string digits = text.substr(text.find(' ') + 1);
    const std::uint64_t epoch = std::strtoull(digits.c_str(), nullptr, 10);
    EXPECT_GT(epoch, 101u) << "the fresh claim's epoch is above the kept one's: " << text;

    a.stop();
    co_await a.stopped();
    raw.stop();
    while (!rawEnded) co_await sleepFor(std::chrono::milliseconds(10));
  });
}

// Runs the context until `done` holds or the limit passes; true when it held.
template <class Done>
bool runUntil(asio::io_context& ioc, Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A context that ran out of work stays stopped, and run_one_for would return at once without
  // this restart.
  ioc.restart();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // One handler at a time, with a wait of at most 20 ms, so that the condition and the deadline
    // are looked at again in between.
    ioc.run_one_for(std::chrono::milliseconds(20));
  }
  // Asks the condition once more instead of the clock, so that a last handler which fulfilled it
  // right at the deadline still counts.
  return done();
}

// How a spawned task ended; `escaped` stays null when no exception left it.
struct Ended {
  bool done = false;
  std::exception_ptr escaped;
};

// The service's mirror of other nodes' public TCP ports ends with the
// service, without an exception, whether its task is cancelled or only
// finds the service stopping.
TEST(ClusterService, MirroringPortsEndsQuietlyWhenTheServiceStops) {
  asio::io_context ioc;
  auto service = std::make_shared<server::Service>(ioc.get_executor(), server::ServerOptions{},
                                                   "localhost:7800", std::nullopt);
  // Redis never answers here: every round finds it down.
  server::ClusterMembership membership(
      service,
      std::make_shared<Cluster>(ioc.get_executor(),
                                quickSettings(freeLoopbackPort(), "127.0.0.1:1")),
      "a secret");
  asio::cancellation_signal cancel;
  Ended cancelled, told;
  // Two copies of the same task run side by side. This one can be cancelled through its slot; the
  // next has no slot and must find out by itself that the service is stopping.
  asio::co_spawn(ioc, membership.mirrorPorts(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr escaped) {
                   cancelled = Ended{true, escaped};
                 }));
  asio::co_spawn(ioc, membership.mirrorPorts(), [&](std::exception_ptr escaped) {
    told = Ended{true, escaped};
  });
  // Neither copy may end while the service runs, even though its rounds fail. The expected answer
  // is false, so this step takes its full 1500 ms.
  EXPECT_FALSE(runUntil(
      ioc, [&] { return cancelled.done || told.done; }, std::chrono::milliseconds(1500)));
  service->stop();
  // Emitted while nobody runs the context, so it cannot collide with a handler of the task; the
  // effects show in the run that follows.
  cancel.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(runUntil(
      ioc, [&] { return cancelled.done && told.done; }, std::chrono::milliseconds(3000)));
  // Cancelling makes a pending wait fail with an error inside the coroutine; if the task let that
  // out, it would land here.
  EXPECT_FALSE(cancelled.escaped) << describeFailure(cancelled.escaped);
  EXPECT_FALSE(told.escaped) << describeFailure(told.escaped);
  bool stopped = false;
  asio::co_spawn(ioc, service->stopped(), [&](std::exception_ptr) { stopped = true; });
  EXPECT_TRUE(runUntil(
      ioc, [&] { return stopped; }, std::chrono::milliseconds(3000)));
}

// The claim is taken by value, so the coroutine owns it while suspended. `cluster` and `claimed`
// are references and must outlive it. A failed call and a taken name both end up as false.
asio::awaitable<void> claimFor(Cluster& cluster, Cluster::Claim claim, bool& claimed) {
  auto result = co_await cluster.claim(claim);
  claimed = result.ok() && *result;
}

// One client's registration, resuming, through the cluster and admission as
// a link does it: the link it got, or nothing when it was refused.
asio::awaitable<std::shared_ptr<server::TunnelLink>> resumeOnce(
    server::ClusterMembership& membership, server::Registration registration,
    std::shared_ptr<net::WebSocketEndpoint> peer) {
  auto admitted = co_await membership.admit(peer, registration, "127.0.0.1");
  // get_if gives null when the variant holds a refusal, so the reason is dropped and the caller
  // sees an empty link.
  if (auto* link = std::get_if<server::AdmittedLink>(&admitted)) co_return link->link;
  co_return nullptr;
}

// A client whose node is gone resumes on this node twice at once (it
// retried): the first goes live while the second still waits for Redis to
// take the tunnel over. The second then takes over the first's link, as
// any later link of the tunnel would; no link is left running outside the
// registry.
TEST(ClusterService, ARetriedResumeRacingTheFirstLeavesNoLinkBehind) {
  RedisProcess redis;
  asio::io_context ioc;
  auto service = std::make_shared<server::Service>(ioc.get_executor(), server::ServerOptions{},
                                                   "localhost:7800", std::nullopt);
  auto cluster =
      std::make_shared<Cluster>(ioc.get_executor(), quickSettings(redis.port(), "127.0.0.1:1"));
  server::ClusterMembership membership(service, cluster, "a secret");
  cluster->start();
  // The second node shares the Redis but not the service, so the tunnel it claims is unknown to
  // `service` until a resume brings it over.
  Cluster elsewhere(ioc.get_executor(), quickSettings(redis.port(), "127.0.0.2:2"));
  elsewhere.start();
  EXPECT_TRUE(runUntil(
      ioc, [&] { return cluster->mayClaim() && elsewhere.mayClaim(); },
      std::chrono::milliseconds(3000)));

  server::Registration registration;
  registration.projectId = "0123abcd-0000-1111-2222-333344445555";
  registration.localPort = 3000;
  registration.resume = "the resume secret";
  Cluster::Claim held = claimOf("held");
  // These digests replace the filler from claimOf. They have to be made from the same secret and
  // project ID that the registration carries, or the resume would not match this record.
  held.resumeDigest = hexOf(sha256(registration.resume));
  held.projectDigest = hexOf(sha256(registration.projectId));
  held.record.projectDigest = held.projectDigest;
  // The owner names the address that resumeOnce passes to admit(), in hex; the two have to agree.
  held.record.owner = hexOf("address 127.0.0.1");
  bool claimed = false;
  asio::co_spawn(ioc, claimFor(elsewhere, held, claimed), [](std::exception_ptr) {});
  EXPECT_TRUE(runUntil(
      ioc, [&] { return claimed; }, std::chrono::milliseconds(3000)));

  std::shared_ptr<server::TunnelLink> first, second;
  int done = 0;
  auto firstPeer = std::make_shared<QuietPeer>(ioc.get_executor());
  auto secondPeer = std::make_shared<QuietPeer>(ioc.get_executor());
  // Spawning only queues the coroutine. Both resumes start once the context runs below, and they
  // interleave wherever one waits for Redis.
  asio::co_spawn(ioc, resumeOnce(membership, registration, firstPeer),
                 [&](std::exception_ptr, std::shared_ptr<server::TunnelLink> link) {
                   first = std::move(link);
                   ++done;
                 });
  asio::co_spawn(ioc, resumeOnce(membership, registration, secondPeer),
                 [&](std::exception_ptr, std::shared_ptr<server::TunnelLink> link) {
                   second = std::move(link);
                   ++done;
                 });
  EXPECT_TRUE(runUntil(
      ioc, [&] { return done == 2; }, std::chrono::milliseconds(5000)));
  // Neither resume may be refused, and the pointers are read below, so an empty one has to end the
  // test here.
  ASSERT_TRUE(first && second);
  // The later link is the one registered, and the earlier one must have been ended by it; checking
  // just one of the two would miss a link left running.
  EXPECT_EQ(service->findTunnel("held"), second);
  EXPECT_TRUE(first->ended()) << "the first link is taken over, not left orphaned";
  EXPECT_TRUE(cluster->holds("held"));

  // All three are asked to stop before the waiting begins, and one counter gathers their ends.
  // Their tasks must be over before the locals they use are destroyed.
  service->stop();
  cluster->stop();
  elsewhere.stop();
  int stopped = 0;
  asio::co_spawn(ioc, service->stopped(), [&](std::exception_ptr) { ++stopped; });
  asio::co_spawn(ioc, elsewhere.stopped(), [&](std::exception_ptr) { ++stopped; });
  asio::co_spawn(ioc, cluster->stopped(), [&](std::exception_ptr) { ++stopped; });
  EXPECT_TRUE(runUntil(
      ioc, [&] { return stopped == 3; }, std::chrono::milliseconds(3000)));
}

}  // namespace
}  // namespace brivvo::servertest
