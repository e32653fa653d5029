#include "server/rules/access.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace brivvo::server {
namespace {

AccessRules rulesOf(std::string_view json) {
  auto rules = parseAccessRules(json);
  EXPECT_TRUE(rules.ok()) << rules.error().message;
  return rules.ok() ? *rules : AccessRules{};
}

TEST(AccessRules, AddressesAgainstAllowAndDenyLists) {
  const AccessRules rules = rulesOf(
      R"({"allow_ip":["10.0.0.0/8","2001:db8::/32","192.0.2.7"],"deny_ip":["10.9.0.0/16"]})");
  struct Case {
    const char* visitor;
    bool allowed;
  };
  const Case cases[] = {
      {"10.1.2.3", true},
      {"10.9.1.1", false},  // denied inside an allowed block: deny wins
      {"11.0.0.1", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"::ffff:10.1.2.3", true},  // an IPv4 visitor on a dual-stack listener
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"not an address", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addressAllowed(rules, c.visitor), c.allowed) << c.visitor;
  }
  // Only a deny list: everyone else is let in.
  const AccessRules denyOnly = rulesOf(R"({"deny_ip":["127.0.0.1"]})");
  EXPECT_FALSE(addressAllowed(denyOnly, "127.0.0.1"));
  EXPECT_TRUE(addressAllowed(denyOnly, "127.0.0.2"));
  EXPECT_TRUE(addressAllowed(AccessRules{}, "anything"));
}

TEST(AccessRules, PrefixesOffByteBoundaries) {
  const AccessRules rules = rulesOf(R"({"allow_ip":["172.16.0.0/12","0.0.0.0/0"]})");
  EXPECT_TRUE(addressAllowed(rules, "8.8.8.8"));  // /0 holds every IPv4 address
  auto block = parseAddressBlock("172.16.0.0/12");
  ASSERT_TRUE(block.ok());
  EXPECT_TRUE(block->contains(*parseVisitorAddress("172.31.255.255")));
  EXPECT_FALSE(block->contains(*parseVisitorAddress("172.32.0.0")));
  EXPECT_FALSE(block->contains(*parseVisitorAddress("::1")));
}

TEST(AccessRules, BadRulesAreRefusedWithoutEchoingThem) {
  const char* bad[] = {
      R"([])",
      R"({"allow_ip":"10.0.0.0/8"})",
      R"({"allow_ip":[10]})",
      R"({"allow_ip":["10.0.0.0/33"]})",
      R"({"deny_ip":["::/129"]})",
      R"({"deny_ip":["10.0.0.0/"]})",
      R"({"deny_ip":["fe80::1%eth0"]})",
      R"({"deny_ip":["secret-host.example"]})",
      R"({"basic_auth":["abc"]})",
      R"({"basic_auth":["ZZ00000000000000000000000000000000000000000000000000000000000000"]})",
  };
  for (const char* json : bad) {
    auto rules = parseAccessRules(json);
    ASSERT_FALSE(rules.ok()) << json;
    EXPECT_EQ(rules.error().message.find("secret-host"), std::string::npos);
  }
  std::string many = R"({"allow_ip":[)";
  for (std::size_t i = 0; i <= kMaxAccessRules; ++i) many += std::string(i ? "," : "") + "\"10.0.0.1\"";
  EXPECT_FALSE(parseAccessRules(many + "]}").ok());
  // Kinds it does not know are left to the client's check of the reply.
  EXPECT_FALSE(rulesOf(R"({"geo":["xx"]})").any());
}

TEST(AccessRules, BasicCredentials) {
  const std::string digest = hexOf(sha256("ann:s3cret"));
  const AccessRules rules = rulesOf(R"({"basic_auth":["ab)" + std::string(62, '0') + R"(",")" +
                                    digest + R"("]})");
  // "ann:s3cret", "ann:wrong" and "ann" in base64.
  EXPECT_EQ(checkCredentials(rules, "Basic YW5uOnMzY3JldA=="), Credentials::right);
  EXPECT_EQ(checkCredentials(rules, "basic   YW5uOnMzY3JldA==  "), Credentials::right);
  EXPECT_EQ(checkCredentials(rules, "Basic YW5uOndyb25n"), Credentials::wrong);
  EXPECT_EQ(checkCredentials(rules, "Basic YW5u"), Credentials::wrong);
  EXPECT_EQ(checkCredentials(rules, "Basic %%%%"), Credentials::wrong);
  EXPECT_EQ(checkCredentials(rules, "Basic abc"), Credentials::wrong);
  EXPECT_EQ(checkCredentials(rules, ""), Credentials::missing);
  EXPECT_EQ(checkCredentials(rules, "Bearer YW5uOnMzY3JldA=="), Credentials::missing);
  EXPECT_EQ(checkCredentials(AccessRules{}, ""), Credentials::notNeeded);
  EXPECT_EQ(rules.summary(), "protected (password)");
  EXPECT_EQ(rulesOf(R"({"deny_ip":["::1"]})").summary(), "protected (address rules)");
  EXPECT_EQ(AccessRules{}.summary(), "open");
}

}  // namespace
}  // namespace brivvo::server
