// The order of a link's unanswered requests: answers go to the oldest, or end
// the link.

#include "server/rules/request_order.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brivvo::server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(RequestOrderTest, AnswersGoToTheOldestRequestOrEndTheLink) {
  RequestOrder<std::string> order;
  std::vector<std::string> delivered;
  auto to = [&](std::string who) {
    return [&delivered, who](std::string answer) { delivered.push_back(who + "=" + answer); };
  };
  order.push(1, to("a"));
  order.push(2, to("b"));
  order.push(3, to("c"));

  // A response names its request; an error frame answers by position.
  auto first = order.take(1);
  ASSERT_TRUE(first.ok());
  (*first)("200");
  auto second = order.take(std::nullopt);
  ASSERT_TRUE(second.ok());
  (*second)("502");
  EXPECT_EQ(delivered, (std::vector<std::string>{"a=200", "b=502"}));

  // Out of order: refused and nothing taken.
  auto wrong = order.take(4);
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message, HasSubstr("response for request 4 arrived while 3 was due"));
  EXPECT_EQ(order.size(), 1u);

  // After a 504 the entry keeps its place and its late answer is dropped.
  order.push(4, to("d"));
  order.abandon(3);
  auto late = order.take(3);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(*late);

  // The link ends: what is left is handed out oldest first, then nothing is due.
  order.push(5, to("e"));
  for (auto& deliver : order.drain()) deliver("gone");
  EXPECT_EQ(delivered, (std::vector<std::string>{"a=200", "b=502", "d=gone", "e=gone"}));
  EXPECT_FALSE(order.take(std::nullopt).ok());

  // A request taken back from the link before it was sent leaves the order:
  // the client never answers it, so the next answer is for the one after.
  order.push(6, to("f"));
  order.push(7, to("g"));
  order.remove(6);
  auto seventh = order.take(7);
  ASSERT_TRUE(seventh.ok());
  (*seventh)("200");
  EXPECT_EQ(delivered.back(), "g=200");
  EXPECT_EQ(order.size(), 0u);
}

// One step of a table: what the link does to the order, and what it must
// answer. Each pushed request's answer names its ID.
struct Step {
  enum class Op { push, abandon, remove, take } op;
  std::optional<std::uint64_t> requestId;
  // take: whose answer it was, "dropped" for one given up, "refused" when
  // nothing may be taken.
  std::string taken = {};
  std::size_t size = 0;  // size() after the step
};
using Op = Step::Op;

void run(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  RequestOrder<std::string> order;
  std::string delivered;
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    switch (step.op) {
      case Op::push:
        order.push(*step.requestId, [&delivered, id = *step.requestId](std::string) {
          delivered = std::to_string(id);
        });
        break;
      case Op::abandon:
        order.abandon(*step.requestId);
        break;
      case Op::remove:
        order.remove(*step.requestId);
        break;
      case Op::take: {
        auto due = order.take(step.requestId);
        std::string taken = "refused";
        if (due && !*due) taken = "dropped";
        if (due && *due) {
          (*due)("200");
          taken = delivered;
        }
        EXPECT_EQ(taken, step.taken);
        break;
      }
    }
    EXPECT_EQ(order.size(), step.size);
  }
}

TEST(RequestOrderTest, RequestsTakenBackOrGivenUpAnywhereLeaveTheOthersInOrder) {
  run("taken back in the middle: it keeps its place until those before it are answered",
      {{Op::push, 1, "", 1},
       {Op::push, 2, "", 2},
       {Op::push, 3, "", 3},
       {Op::remove, 2, "", 3},
       {Op::take, 2, "refused", 3},
       {Op::take, 1, "1", 1},
       {Op::take, 3, "3", 0},
       {Op::take, std::nullopt, "refused", 0}});
  run("taken back at the front: the next one is due at once",
      {{Op::push, 1, "", 1},
       {Op::push, 2, "", 2},
       {Op::remove, 1, "", 1},
       {Op::take, 1, "refused", 1},
       {Op::take, std::nullopt, "2", 0}});
  run("taken back at the back: the next request follows it",
      {{Op::push, 1, "", 1},
       {Op::push, 2, "", 2},
       {Op::push, 3, "", 3},
       {Op::remove, 3, "", 3},
       {Op::push, 4, "", 4},
       {Op::take, 1, "1", 3},
       {Op::take, 2, "2", 1},
       {Op::take, 4, "4", 0}});
  run("several taken back in a row go together once in front",
      {{Op::push, 1, "", 1},
       {Op::push, 2, "", 2},
       {Op::push, 3, "", 3},
       {Op::push, 4, "", 4},
       {Op::push, 5, "", 5},
       {Op::remove, 3, "", 5},
       {Op::remove, 2, "", 5},
       {Op::remove, 4, "", 5},
       {Op::take, 1, "1", 1},
       {Op::take, 5, "5", 0}});
  run("all taken back, the newest first",
      {{Op::push, 1, "", 1},
       {Op::push, 2, "", 2},
       {Op::remove, 2, "", 2},
       {Op::remove, 1, "", 0},
       {Op::take, std::nullopt, "refused", 0},
       {Op::push, 3, "", 1},
       {Op::take, 3, "3", 0}});
  run("given up: the answer is taken in turn and dropped",
      {{Op::push, 1, "", 1},
       {Op::push, 2, "", 2},
       {Op::push, 3, "", 3},
       {Op::abandon, 2, "", 3},
       {Op::abandon, 1, "", 3},
       {Op::take, 1, "dropped", 2},
       {Op::take, std::nullopt, "dropped", 1},
       {Op::take, 3, "3", 0}});
  run("given up, then taken back: it leaves the order",
      {{Op::push, 1, "", 1},
       {Op::push, 2, "", 2},
       {Op::abandon, 1, "", 2},
       {Op::remove, 1, "", 1},
       {Op::take, 2, "2", 0}});
  run("IDs not in the order change nothing",
      {{Op::push, 5, "", 1},
       {Op::push, 6, "", 2},
       {Op::abandon, 4, "", 2},
       {Op::abandon, 7, "", 2},
       {Op::remove, 4, "", 2},
       {Op::remove, 99, "", 2},
       {Op::take, 5, "5", 1},
       // Answered already, or taken back already.
       {Op::abandon, 5, "", 1},
       {Op::remove, 5, "", 1},
       {Op::push, 7, "", 2},
       {Op::remove, 7, "", 2},
       {Op::remove, 7, "", 2},
       {Op::abandon, 7, "", 2},
       {Op::take, 6, "6", 0}});
}

TEST(RequestOrderTest, AnIdPushedOutOfTurnIsABug) {
  RequestOrder<std::string> order;
  order.push(1, [](std::string) {});
  EXPECT_THROW(order.push(3, [](std::string) {}), std::logic_error);
  EXPECT_THROW(order.push(1, [](std::string) {}), std::logic_error);
  EXPECT_EQ(order.size(), 1u);
}

// A 504 near the cap costs what it costs with a few requests outstanding:
// the entry is found from its ID, not by looking through the order.
TEST(RequestOrderTest, GivingUpOrTakingBackLooksAtOneEntryHoweverLongTheOrder) {
  for (std::uint64_t length : {std::uint64_t{8}, std::uint64_t{65536}}) {
    SCOPED_TRACE(length);
    RequestOrder<std::string> order;
    for (std::uint64_t id = 1; id <= length; ++id) order.push(id, [](std::string) {});
    order.abandon(length);
    order.abandon(length / 2);
    order.remove(length - 1);
    order.remove(length / 2 + 1);
    order.abandon(length + 1);  // not in the order
    EXPECT_EQ(order.entriesExamined(), 4u);
    EXPECT_EQ(order.size(), length);
    auto oldest = order.take(1);
    ASSERT_TRUE(oldest.ok());
    EXPECT_TRUE(*oldest);
  }
}

}  // namespace
}  // namespace brivvo::server
