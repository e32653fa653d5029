// Names reserved by the API keys that use them: who is refused, for how
// long, how many a key keeps, the operator's own, and the saved form.

#include "server/rules/name_reservations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brivvo::server {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const Sha256Digest kAlice = sha256("alice-key");
const Sha256Digest kBob = sha256("bob-key");
constexpr NameReservations::Seconds kDay = 86'400;

TEST(NameReservations, TheFirstKeyToUseANameKeepsItUntilItsTimeIsUp) {
  NameReservations names({std::chrono::hours(24 * 30), 5});
  const NameReservations::Seconds t0 = 1'800'000'000;
  EXPECT_EQ(names.refusal("shop", kBob, t0), std::nullopt);  // anyone's while free
  EXPECT_TRUE(names.use("shop", kAlice, t0));
  EXPECT_EQ(names.refusal("shop", kAlice, t0 + kDay), std::nullopt);
  EXPECT_EQ(names.refusal("shop", kBob, t0 + kDay),
            "the name shop is reserved for another API key");
  EXPECT_TRUE(names.kept("shop", t0 + 29 * kDay));
  // Each use renews it: 29 days on, used again, it lasts another 30.
  names.use("shop", kAlice, t0 + 29 * kDay);
  EXPECT_NE(names.refusal("shop", kBob, t0 + 58 * kDay), std::nullopt);
  EXPECT_EQ(names.refusal("shop", kBob, t0 + 59 * kDay), std::nullopt);
  EXPECT_FALSE(names.kept("shop", t0 + 59 * kDay));
  EXPECT_TRUE(names.prune(t0 + 59 * kDay));
  EXPECT_EQ(names.size(), 0u);
}

TEST(NameReservations, AKeyKeepsAtMostItsShareAndTheOperatorsNamesStandApart) {
  NameReservations names({std::chrono::hours(24), 2});
  const NameReservations::Seconds t0 = 1'800'000'000;
  std::map<std::string, Sha256Digest, std::less<>> fixed{{"blog", kAlice}, {"shop", kBob}};
  names.setFixed(fixed);
  names.use("a1", kAlice, t0);
  names.use("a2", kAlice, t0);
  // The cap counts names kept by use; the ones the key already has pass.
  EXPECT_THAT(names.refusal("a3", kAlice, t0).value_or(""),
              HasSubstr("this API key keeps 2 names already"));
  EXPECT_EQ(names.refusal("a2", kAlice, t0), std::nullopt);
  EXPECT_EQ(names.refusal("blog", kAlice, t0), std::nullopt);
  // The operator's are the key's for good, whatever the time.
  EXPECT_EQ(names.refusal("shop", kAlice, t0 + 1000 * kDay),
            "the name shop is reserved for another API key");
  EXPECT_FALSE(names.use("shop", kBob, t0));
  // Once a1 lapses there is room again.
  EXPECT_EQ(names.refusal("a3", kAlice, t0 + 2 * kDay), std::nullopt);
  // A name the operator now gives a key stops being the user's.
  names.setFixed({{"a1", kBob}});
  EXPECT_EQ(names.refusal("a1", kBob, t0), std::nullopt);
  EXPECT_NE(names.refusal("a1", kAlice, t0), std::nullopt);
}

TEST(NameReservations, TheSavedFormComesBackAndKeepsNoKey) {
  NameReservations names;
  names.use("shop", kAlice, 1'800'000'000);
  names.use("blog", kBob, 1'800'000'100);
  const std::string saved = names.save();
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("alice-key")));
  EXPECT_THAT(saved, HasSubstr(R"("name":"blog")"));

  NameReservations back;
  ASSERT_TRUE(back.load(saved).ok());
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back.refusal("shop", kBob, 1'800'000'200),
            "the name shop is reserved for another API key");
  EXPECT_EQ(back.save(), saved);

  // Entries that are not right are left out; text that is not the form fails.
  ASSERT_TRUE(back.load(R"({"names":[{"key":"zz","last_used":1,"name":"a"},)"
                        R"({"key":")" +
                        std::string(64, 'a') + R"(","last_used":1,"name":"B"},7],"version":1})")
                  .ok());
  EXPECT_EQ(back.size(), 0u);
  EXPECT_FALSE(back.load("not json").ok());
  EXPECT_FALSE(back.load(R"({"version":1})").ok());
}

}  // namespace
}  // namespace brivvo::server
