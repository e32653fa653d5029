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

}  // namespace
}  // namespace brivvo::server
