/*
 * Tests the form of tokens and how one is saved to the configuration file. Validation, formatting
 * and generation are tested on values alone, and generated tokens go through the validator too, so
 * the two must agree on the form. The saving tests use a fixture that supplies the file helpers:
 * they start with or without a file, save one fixed token and compare the whole text left behind.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/temp_home.h"

namespace brivvo::auth {
namespace {

TEST(ValidateToken, AcceptsOnlyTheExactForm) {
  struct Case {
    std::string token;
    bool valid;
  };
  // The form is lower-case hexadecimal in groups of 8, 4, 4, 4 and 12. Several of the refused
  // tokens still have 36 characters, such as the one with shifted groups, so a check of the length
  // alone would not pass. The row of f digits is accepted, so no UUID version digit is asked for.
  const std::vector<Case> cases = {
      {"0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"0F8E2C1A-1B2C-4D5E-8F90-A1B2C3D4E5F6", false},   // uppercase
      {"0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5fG", false},   // not hexadecimal
      {"0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f", false},    // last group short
      {"0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f67", false},  // last group long
      {"0f8e2c1-a1b2c-4d5e-8f90-a1b2c3d4e5f6", false},   // groups shifted
      {"0f8e2c1a1b2c-4d5e-8f90-a1b2c3d4e5f6a", false},   // hyphen missing
      {"0f8e2c1a_1b2c_4d5e_8f90_a1b2c3d4e5f6", false},   // other separator
      {"0f8e2c1a1b2c4d5e8f90a1b2c3d4e5f6", false},       // no hyphens
      {"0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6\n", false},
      {"0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6 ", false},
      {" 0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateToken(c.token), c.valid) << "token: \"" << c.token << "\"";
  }
}

TEST(FormatToken, WritesBytesInOrderHighNibbleFirst) {
  std::array<std::uint8_t, 16> counting{};
  // Byte i holds i, so a byte that is swapped or dropped shows at its place in the text.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(formatToken(counting), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  // The two halves of each byte differ here, so a wrong order would show: 0xde has to give "de",
  // not "ed".
  std::array<std::uint8_t, 16> mixed = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67,
                                        0x89, 0xab, 0xcd, 0xef, 0xf0, 0x0f, 0x80, 0x7f};
  EXPECT_EQ(formatToken(mixed), "deadbeef-0123-4567-89ab-cdeff00f807f");
}

TEST(GenerateToken, GivesFreshTokensOfTheForm) {
  std::string first = GenerateToken();
  std::string second = GenerateToken();
  EXPECT_NE(first, second);
  for (const auto& token : {first, second}) {
    // An assertion that ends the test, because the loop below reads up to index 23.
    ASSERT_EQ(token.size(), 36u);
    for (std::size_t hyphen : {8u, 13u, 18u, 23u}) EXPECT_EQ(token[hyphen], '-') << token;
    EXPECT_TRUE(ValidateToken(token)) << token;
  }
}

class SaveTokenTest : public testsupport::TempHomeTest {};

constexpr const char* kToken = "0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

TEST_F(SaveTokenTest, NewFileGetsTheDefaultServerEvenWithTheEnvironmentSet) {
  ::setenv("BRIVVO_SERVER", "elsewhere:1", 1);
  ASSERT_TRUE(SaveToken(kToken).ok());
  // The whole text is compared, so the address from the environment would show if it were saved.
  EXPECT_EQ(readFile(configFile()),
            std::string("server_url: ") + config::kDefaultServerURL + "\ntoken: " + kToken + "\n");
  EXPECT_EQ(permissions(configFile()), 0600u);
}

TEST_F(SaveTokenTest, KeepsTheServerAndDropsEverythingElse) {
  writeFile(configFile(), "# my settings\nextra: 1\nserver_url: custom.example:99\ntoken: old\n");
  ASSERT_TRUE(SaveToken(kToken).ok());
  EXPECT_EQ(readFile(configFile()),
            std::string("server_url: custom.example:99\ntoken: ") + kToken + "\n");
}

TEST_F(SaveTokenTest, MalformedFileFailsAndStaysAsItWas) {
  const std::string text = "server_url: [broken\n";
  // The mode 0644 differs from the 0600 of a new file, so a rewrite that kept the text but set the
  // usual permissions would still be noticed.
  writeFile(configFile(), text, 0644);
  auto saved = SaveToken(kToken);
  ASSERT_FALSE(saved.ok());
  // rfind from position 0 can match only at the start, so a result of 0 means the message begins
  // with this text; what follows is left open.
  EXPECT_EQ(saved.error().message.rfind("yaml: line ", 0), 0u) << saved.error().message;
  EXPECT_EQ(readFile(configFile()), text);
  EXPECT_EQ(permissions(configFile()), 0644u);
}

}  // namespace
}  // namespace brivvo::auth
