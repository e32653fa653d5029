// The names a tunnel may ask for: one DNS label, lower case.

#include "protocol/tunnel_name.h"

#include <gtest/gtest.h>

namespace brivvo::protocol {
namespace {

// tunnelNameFault returns nullopt for a usable name and otherwise the reason, whose exact wording
// is checked here.
TEST(TunnelName, DnsLabelsInLowerCase) {
  for (const char* good : {"a", "shop", "my-app-2", "0day", "a-b-c"}) {
    EXPECT_EQ(tunnelNameFault(good), std::nullopt) << good;
  }
  // The longest name that passes; one more character is refused below.
  EXPECT_EQ(tunnelNameFault(std::string(63, 'x')), std::nullopt);
  // "Shop" must get the upper-case reason, not the general one about characters.
  const std::pair<std::string, std::string> bad[] = {
      {"", "it is empty"},
      {std::string(64, 'x'), "it is longer than 63 characters"},
      {"Shop", "it has upper-case letters (names are lower case)"},
      {"shop.dev", "only lower-case letters, digits and hyphens may be in it"},
      {"my_app", "only lower-case letters, digits and hyphens may be in it"},
      {"caf\xc3\xa9", "only lower-case letters, digits and hyphens may be in it"},
      {"-shop", "it begins or ends with a hyphen"},
      {"shop-", "it begins or ends with a hyphen"},
  };
  // A name wrongly accepted fails too, since nullopt never equals a string.
  for (const auto& [name, why] : bad) EXPECT_EQ(tunnelNameFault(name), why) << name;
}

}  // namespace
}  // namespace brivvo::protocol
