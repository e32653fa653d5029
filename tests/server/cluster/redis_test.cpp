// The service's connection to Redis against a real redis-server on
// loopback: replies of every type, commands Redis does not answer in time,
// a connection lost and made again, many commands in flight at once, and
// stopping.

#include "server/cluster/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/awaiting.h"
#include "server/harness.h"

namespace brivvo::servertest {
namespace {

using server::Redis;
using server::RedisAddress;
using server::RedisReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A reply as one line of text, so a table can say what it expects.
std::string describe(const RedisReply& reply) {
  switch (reply.type) {
    case RedisReply::Type::nil:
      return "nil";
    case RedisReply::Type::integer:
      return "integer:" + std::to_string(reply.integer);
    case RedisReply::Type::text:
      return "text:" + reply.text;
    case RedisReply::Type::status:
      return "status:" + reply.text;
    case RedisReply::Type::error:
      return "error reply:" + reply.text;
    case RedisReply::Type::array: {
      std::string out = "array[";
      for (std::size_t i = 0; i < reply.elements.size(); ++i) {
        out += (i ? "," : "") + describe(reply.elements[i]);
      }
      return out + "]";
    }
  }
  return "?";
}

std::string describe(const Expected<RedisReply>& outcome) {
  return outcome ? describe(*outcome) : "error:" + outcome.error().message;
}

// A command's outcome, in a value a completion can be given empty.
struct Outcome {
  std::optional<Expected<RedisReply>> reply;
  Clock::duration took{};
  std::string text() const { return reply ? describe(*reply) : "none"; }
};

asio::awaitable<Outcome> commandOf(std::shared_ptr<Redis> redis, std::vector<std::string> args,
                                   std::chrono::milliseconds limit) {
  const auto started = Clock::now();
  Outcome outcome;
  outcome.reply = co_await redis->command(args, limit);
  outcome.took = Clock::now() - started;
  co_return outcome;
}

asio::awaitable<void> countUp(int& count) {
  ++count;
  co_return;
}

// A connection to a Redis of the test's own, maintained while the test
// runs and stopped after it.
class RedisConnection : public ::testing::Test {
 protected:
  void connect(int db = 0, std::string user = {}, std::string password = {}) {
    redis_ = std::make_shared<Redis>(
        ioc_.get_executor(),
        RedisAddress{"127.0.0.1", server_.port(), db, std::move(user), std::move(password)});
    redis_->onConnected([this] { return countUp(connected_); });
    redis_->onLost([this] { ++lost_; });
    asio::co_spawn(ioc_, redis_->maintain(), [this](std::exception_ptr escaped) {
      EXPECT_FALSE(escaped);
      maintained_ = true;
    });
  }
  bool untilUp() {
    return runUntil(
        ioc_, [&] { return redis_->up() && connected_ > 0; }, 5s);
  }
  void TearDown() override {
    if (!redis_) return;
    asio::post(ioc_, [redis = redis_] { redis->stop(); });
    EXPECT_TRUE(runUntil(
        ioc_, [&] { return maintained_; }, 3s))
        << "maintain() ends on stop()";
  }

  Outcome run(std::vector<std::string> args, std::chrono::milliseconds limit = 2s) {
    auto outcome = await(ioc_, commandOf(redis_, std::move(args), limit), limit + 3s);
    return outcome.value_or(Outcome{});
  }
  // Starts a command and leaves it waiting for its reply.
  std::shared_ptr<Awaited<Outcome>> start(std::vector<std::string> args,
                                          std::chrono::milliseconds limit) {
    auto outcome = std::make_shared<Awaited<Outcome>>();
    asio::co_spawn(ioc_, commandOf(redis_, std::move(args), limit),
                   [outcome](std::exception_ptr escaped, Outcome got) {
                     outcome->escaped = escaped;
                     outcome->value = std::move(got);
                     outcome->done = true;
                   });
    return outcome;
  }

  RedisProcess server_;
  asio::io_context ioc_;
  std::shared_ptr<Redis> redis_;
  int connected_ = 0;
  int lost_ = 0;
  bool maintained_ = false;
};

TEST_F(RedisConnection, RepliesComeBackAsTheirTypes) {
  connect();
  ASSERT_TRUE(untilUp());
  const std::string binary("a\0b\r\nc", 6);
  struct Case {
    std::vector<std::string> command;
    std::string reply;
  };
  const Case cases[] = {
      {{"SET", "k", "v"}, "status:OK"},
      {{"GET", "k"}, "text:v"},
      {{"GET", "missing"}, "nil"},
      {{"INCR", "n"}, "integer:1"},
      {{"INCRBY", "n", "-5"}, "integer:-4"},
      {{"SET", "binary", binary}, "status:OK"},
      {{"GET", "binary"}, "text:" + binary},
      {{"SET", "empty", ""}, "status:OK"},
      {{"GET", "empty"}, "text:"},
      {{"RPUSH", "list", "a", "b"}, "integer:2"},
      {{"LRANGE", "list", "0", "-1"}, "array[text:a,text:b]"},
      {{"LRANGE", "nothing", "0", "-1"}, "array[]"},
      {{"MGET", "k", "missing"}, "array[text:v,nil]"},
      {{"EVAL", "return {1, {'x', false}, 'y'}", "0"}, "array[integer:1,array[text:x,nil],text:y]"},
      {{"INCR", "k"}, "error:Redis: ERR value is not an integer or out of range"},
      {{"EVAL", "return redis.error_reply('MINE refused')", "0"}, "error:Redis: MINE refused"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.command).text(), c.reply) << c.command.front() << " " << c.command.at(1);
  }
  // A reply far larger than one read of the socket.
  const std::string large(3 << 20, 'z');
  EXPECT_EQ(run({"SET", "large", large}).text(), "status:OK");
  const Outcome got = run({"GET", "large"});
  ASSERT_TRUE(got.reply && got.reply->ok());
  EXPECT_EQ((*got.reply)->text, large);
}

// A command whose reply does not come within its limit fails then; its late
// reply is dropped rather than given to the command after it.
TEST_F(RedisConnection, ACommandNotAnsweredInTimeFailsAndTheNextGetsItsOwnReply) {
  connect();
  ASSERT_TRUE(untilUp());
  EXPECT_EQ(run({"SET", "k", "v"}).text(), "status:OK");
  const auto started = Clock::now();
  // Redis holds the connection's commands while it blocks for a second.
  auto blocked = start({"BLPOP", "nothing", "1"}, 200ms);
  auto next = start({"GET", "k"}, 3s);
  EXPECT_TRUE(runUntil(
      ioc_, [&] { return blocked->done; }, 2s));
  ASSERT_TRUE(blocked->value);
  EXPECT_EQ(blocked->value->text(), "error:Redis did not answer within 200 ms");
  EXPECT_GE(blocked->value->took, 200ms);
  EXPECT_LT(blocked->value->took, 800ms) << "given up at its limit, not when Redis answered";
  EXPECT_TRUE(runUntil(
      ioc_, [&] { return next->done; }, 4s));
  ASSERT_TRUE(next->value);
  EXPECT_EQ(next->value->text(), "text:v");
  EXPECT_GE(Clock::now() - started, 900ms) << "it waited behind the blocked command";
  EXPECT_TRUE(redis_->up());
  EXPECT_EQ(run({"GET", "k"}).text(), "text:v");
}

// Redis goes away: what waits fails at once, and so does every command
// until it is back; then the connection is made again by itself, told to
// both hooks, and reaches the same database as before. An idle connection's
// loss is noticed too.
TEST_F(RedisConnection, ALostConnectionFailsItsWaitersAndIsMadeAgain) {
  connect(/*db=*/2);
  ASSERT_TRUE(untilUp());
  EXPECT_EQ(connected_, 1);
  EXPECT_EQ(run({"SET", "before", "1"}).text(), "status:OK");
  EXPECT_EQ(server_.command({"-n", "2", "GET", "before"}), "1\n");

  auto waiting = start({"BLPOP", "nothing", "10"}, 8s);
  runFor(ioc_, 100ms);
  server_.stop();
  EXPECT_TRUE(runUntil(
      ioc_, [&] { return waiting->done; }, 2s))
      << "the waiter hears at once";
  ASSERT_TRUE(waiting->value);
  EXPECT_EQ(waiting->value->text(), "error:the connection to Redis was lost");
  EXPECT_EQ(lost_, 1);
  EXPECT_FALSE(redis_->up());
  const Outcome meanwhile = run({"GET", "before"});
  EXPECT_THAT(meanwhile.text(), StartsWith("error:Redis is unavailable ("));
  EXPECT_LT(meanwhile.took, 50ms) << "refused at once, not at its limit";

  server_.start();
  EXPECT_TRUE(runUntil(
      ioc_, [&] { return redis_->up() && connected_ == 2; }, 5s));
  EXPECT_EQ(lost_, 1);
  EXPECT_EQ(redis_->lastError(), "");
  EXPECT_EQ(run({"SET", "after", "2"}).text(), "status:OK");
  EXPECT_EQ(server_.command({"-n", "2", "GET", "after"}), "2\n") << "the database chosen again";

  // With nothing waiting, the loss is noticed all the same.
  server_.stop();
  EXPECT_TRUE(runUntil(
      ioc_, [&] { return lost_ == 2; }, 2s));
  EXPECT_FALSE(redis_->up());
}

// Until Redis can be reached, commands fail at once and say why; the
// connection is made as soon as it can be.
TEST_F(RedisConnection, NoRedisYetMeansClearFailuresUntilItComes) {
  server_.stop();
  connect();
  runFor(ioc_, 700ms);
  EXPECT_FALSE(redis_->up());
  EXPECT_THAT(redis_->lastError(), HasSubstr("refused"));
  const Outcome refused = run({"PING"});
  EXPECT_EQ(refused.text(), "error:Redis is unavailable (" + redis_->lastError() + ")");
  EXPECT_LT(refused.took, 50ms);
  server_.start();
  EXPECT_TRUE(untilUp());
  EXPECT_EQ(run({"PING"}).text(), "status:PONG");
  EXPECT_EQ(connected_, 1);
  EXPECT_EQ(lost_, 0) << "a connection never made is not lost";
}

// Commands sent one behind the other without waiting get their replies in
// the order they were sent, each its own.
TEST_F(RedisConnection, APasswordOrAnAclUserIsGivenBeforeAnyCommand) {
  // The server asks for a password from now on, and knows one ACL user.
  server_.command({"ACL", "SETUSER", "node", "on", ">node-pass", "~*", "+@all"});
  server_.command({"CONFIG", "SET", "requirepass", "s3cret-pass"});
  struct Case {
    std::string user, password;
    bool up;
  };
  const Case cases[] = {
      {"", "s3cret-pass", true},
      {"node", "node-pass", true},
      {"", "wrong", false},
      {"node", "s3cret-pass", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.password);
    connect(0, c.user, c.password);
    if (c.up) {
      ASSERT_TRUE(untilUp());
      EXPECT_EQ(run({"PING"}).text(), "status:PONG");
    } else {
      EXPECT_FALSE(runUntil(
          ioc_, [&] { return redis_->up(); }, 1500ms));
      EXPECT_EQ(redis_->lastError(), "Redis refused the password (AUTH)");
      EXPECT_EQ(connected_, 0);
    }
    TearDown();
    redis_.reset();
    connected_ = 0;
    maintained_ = false;
  }
}

TEST_F(RedisConnection, ManyCommandsInFlightAnswerInOrder) {
  connect();
  ASSERT_TRUE(untilUp());
  constexpr int kCommands = 2000;
  std::vector<std::shared_ptr<Awaited<Outcome>>> sent;
  for (int i = 0; i < kCommands; ++i) {
    sent.push_back(i % 2 == 0 ? start({"INCR", "counter"}, 5s)
                              : start({"SET", "key" + std::to_string(i), std::to_string(i)}, 5s));
  }
  EXPECT_TRUE(runUntil(
      ioc_, [&] { return std::all_of(sent.begin(), sent.end(), [](auto& s) { return s->done; }); },
      10s));
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(sent[i]->value) << i;
    const std::string expected =
        i % 2 == 0 ? "integer:" + std::to_string(i / 2 + 1) : std::string("status:OK");
    ASSERT_EQ(sent[i]->value->text(), expected) << "command " << i;
  }
  EXPECT_EQ(run({"GET", "key1999"}).text(), "text:1999");
}

// stop() ends every command waiting for a reply and the connection, and
// nobody is told the connection was lost: it was let go.
TEST_F(RedisConnection, StopEndsEveryWaiter) {
  connect();
  ASSERT_TRUE(untilUp());
  std::vector<std::shared_ptr<Awaited<Outcome>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(start({"BLPOP", "nothing", "10"}, 9s));
  runFor(ioc_, 100ms);
  asio::post(ioc_, [redis = redis_] { redis->stop(); });
  EXPECT_TRUE(runUntil(
      ioc_,
      [&] {
        return maintained_ &&
               std::all_of(waiting.begin(), waiting.end(), [](auto& w) { return w->done; });
      },
      1s));
  for (const auto& w : waiting) {
    ASSERT_TRUE(w->value);
    EXPECT_THAT(w->value->text(), StartsWith("error:"));
  }
  EXPECT_FALSE(redis_->up());
  EXPECT_EQ(lost_, 0);
  EXPECT_THAT(run({"PING"}).text(), StartsWith("error:Redis is unavailable"));
  // Redis sees the connection go.
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = server_.command({"INFO", "clients"}).find("connected_clients:1\r") != std::string::npos;
    if (!gone) runFor(ioc_, 20ms);
  }
  EXPECT_TRUE(gone) << server_.command({"CLIENT", "LIST"});
}

}  // namespace
}  // namespace brivvo::servertest
