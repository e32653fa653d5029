/*
 * Covers the configuration store from single YAML values up to files on disk. encodeScalar decides
 * between plain and quoted text, encodeConfig and decodeConfig turn a Config into a YAML document
 * and back, and Load and Save add the path, the defaults and the file modes. The disk tests share
 * a fixture for a temporary home directory, where the configuration sits in .brivvo/config.yaml.
 * Some tests replace the configFilePath function to send Load and Save elsewhere.
 */
#include "config/config.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/temp_home.h"

namespace brivvo::config {
namespace {

using testsupport::TempHomeTest;

TEST(EncodeScalar, QuotesOnlyWhatWouldNotReadBack) {
  struct Case {
    // A std::string, so that a zero byte can stand inside: the row built with length 5 keeps n, u,
    // l, the zero byte and x, where a plain literal would end after three.
    std::string value;
    std::string encoded;
  };
  // Text is quoted when a YAML reader could take it for another type (true, 123, 2024-01-02), when
  // it would change the structure (a colon before a space, a # after one), or when blanks at its
  // ends would be lost. The colon in localhost:7800 needs no quotes because no space follows it.
  const std::vector<Case> cases = {
      {"localhost:7800", "localhost:7800"},
      {"tunnel.example.org", "tunnel.example.org"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6"},
      {"héllo", "héllo"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"-5", "\"-5\""},
      {"1.5e3", "\"1.5e3\""},
      {"0x1F", "\"0x1F\""},
      {".inf", "\".inf\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"ends:", "\"ends:\""},
      {" x", "\" x\""},
      {"x ", "\"x \""},
      {"#x", "\"#x\""},
      {"[x]", "\"[x]\""},
      {"*x", "\"*x\""},
      {"say \"hi\"\\", "say \"hi\"\\"},
      {"\"q\\", "\"\\\"q\\\\\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x01", "\"bell\\x01\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeScalar(c.value), c.encoded) << "value: " << c.value;
  }
}

TEST(EncodeConfig, EveryValueReadsBackUnchanged) {
  // Each group tempts a YAML reader differently: words for booleans and null, numbers and times,
  // comment and list marks, characters with a meaning at the start of a value, and line breaks.
  // 1:30 is a base-60 number in YAML 1.1, and << is its merge key.
  const std::vector<std::string> values = {"localhost:7800",
                                           "",
                                           "true",
                                           "FALSE",
                                           "yes",
                                           "off",
                                           "null",
                                           "~",
                                           "123",
                                           "0o17",
                                           "1_000",
                                           "3.25",
                                           "-.5",
                                           ".NaN",
                                           "1:30",
                                           "2001-12-14t21:59:43.10-05:00",
                                           "a: b",
                                           " lead",
                                           "trail ",
                                           "#hash",
                                           "x #y",
                                           "- item",
                                           "? key",
                                           "{a}",
                                           "&anchor",
                                           "!tag",
                                           "|",
                                           ">",
                                           "'single'",
                                           "\"double\"",
                                           "%percent",
                                           "@at",
                                           "`tick",
                                           "back\\slash",
                                           "tab\t",
                                           "cr\r\nlf",
                                           "é ü ✓",
                                           "<<",
                                           "="};
  for (const auto& value : values) {
    // The same value goes into both fields, so an encoding that spills over into the next key
    // shows up as well as one that changes its own.
    auto decoded = decodeConfig(encodeConfig(Config{value, value}));
    ASSERT_TRUE(decoded.ok()) << "value: " << value << ": " << decoded.error().message;
    EXPECT_EQ(decoded->ServerURL, value);
    EXPECT_EQ(decoded->Token, value);
  }
}

TEST(DecodeConfig, ReadsAnyMappingOfTheTwoKeys) {
  struct Case {
    std::string name;
    std::string text;
    Config expected;
  };
  // A missing key, a null and an empty document all give empty strings instead of errors, and
  // unknown keys are skipped. An unquoted 123 is kept as the text 123. The default server address
  // is not filled in at this level, so an absent one stays empty.
  const std::vector<Case> cases = {
      {"empty document", "", {"", ""}},
      {"only a comment", "# nothing here\n", {"", ""}},
      {"null document", "~\n", {"", ""}},
      {"both keys", "server_url: a.example:1\ntoken: t\n", {"a.example:1", "t"}},
      {"keys in other order", "token: t\nserver_url: s\n", {"s", "t"}},
      {"only token", "token: abc\n", {"", "abc"}},
      {"empty value", "server_url:\ntoken: \"\"\n", {"", ""}},
      {"explicit null", "server_url: null\n", {"", ""}},
      {"other keys and comments",
       "# mine\nextra: [1, 2]\nserver_url: s # trailing\nnested: {a: b}\ntoken: 't'\n",
       {"s", "t"}},
      {"number read as text", "token: 123\n", {"", "123"}},
      {"flow mapping", "{server_url: s, token: t}", {"s", "t"}},
  };
  for (const auto& c : cases) {
    auto decoded = decodeConfig(c.text);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

// Covers text that is not YAML and valid YAML of the wrong shape. The wording of the message is
// left open; it only has to be non-empty.
TEST(DecodeConfig, RejectsWhatIsNoMappingOfStrings) {
  const std::vector<std::string> texts = {
      "server_url: [unclosed\n",  // not YAML
      "a: b: c\n",                // not YAML
      "- a\n- b\n",               // a list
      "just a scalar\n",          // one non-null value
      "server_url: {host: x}\n",  // a mapping where a string belongs
      "token: [a]\n",             // a list where a string belongs
  };
  for (const auto& text : texts) {
    auto decoded = decodeConfig(text);
    EXPECT_FALSE(decoded.ok()) << text;
    // EXPECT_FALSE does not end the test, so the error is read only if there is one.
    if (!decoded.ok()) {
      EXPECT_FALSE(decoded.error().message.empty());
    }
  }
}

// Adds nothing to its base; it gives these tests a suite name of their own while they use the
// shared home directory and file helpers.
class ConfigStoreTest : public TempHomeTest {};

// A missing file counts as defaults and not as an error. Load creates the directory on the way but
// must not write the defaults out.
TEST_F(ConfigStoreTest, LoadWithoutFileGivesDefaultsAndCreatesOnlyTheDirectory) {
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(*loaded, (Config{kDefaultServerURL, ""}));
  EXPECT_EQ(*loaded, Default());
  EXPECT_EQ(permissions(configDir()), 0755u);
  EXPECT_FALSE(exists(configFile()));
}

TEST_F(ConfigStoreTest, LoadFillsAnEmptyServerAddressWithTheDefault) {
  struct Case {
    std::string text;
    Config expected;
  };
  // An address that is absent or explicitly empty is replaced, and one that is set stays. The
  // token has no default, so the last row keeps it empty.
  const std::vector<Case> cases = {
      {"", {kDefaultServerURL, ""}},
      {"token: abc\n", {kDefaultServerURL, "abc"}},
      {"server_url: \"\"\ntoken: abc\n", {kDefaultServerURL, "abc"}},
      {"server_url: other:9\n", {"other:9", ""}},
  };
  for (const auto& c : cases) {
    writeFile(configFile(), c.text);
    auto loaded = Load();
    ASSERT_TRUE(loaded.ok()) << c.text << ": " << loaded.error().message;
    EXPECT_EQ(*loaded, c.expected) << c.text;
  }
}

// A file that cannot be parsed must not be treated like a missing one: falling back to defaults
// would hide the user's settings, and a later Save would overwrite them.
TEST_F(ConfigStoreTest, LoadOfAMalformedFileFailsAndLeavesItAlone) {
  const std::string text = "server_url: [unclosed\n";
  writeFile(configFile(), text);
  auto loaded = Load();
  ASSERT_FALSE(loaded.ok());
  // Only a line position is required of the message, so the rest of its wording may change.
  EXPECT_NE(loaded.error().message.find("line "), std::string::npos) << loaded.error().message;
  EXPECT_EQ(readFile(configFile()), text);
}

TEST_F(ConfigStoreTest, SaveWritesBothKeysInOrderWithPrivateMode) {
  ASSERT_TRUE(Save(Config{"localhost:7800", ""}).ok());
  EXPECT_EQ(readFile(configFile()), "server_url: localhost:7800\ntoken: \"\"\n");
  // The file holds the token, so only its owner may read or write it, while the directory keeps
  // the usual 0755.
  EXPECT_EQ(permissions(configFile()), 0600u);
  EXPECT_EQ(permissions(configDir()), 0755u);

  // The second Save replaces the whole content, with nothing left of the first. Both values now
  // need quotes: a plain true would read as a boolean, and a plain a: b would break the line's
  // structure.
  ASSERT_TRUE(Save(Config{"true", "a: b"}).ok());
  EXPECT_EQ(readFile(configFile()), "server_url: \"true\"\ntoken: \"a: b\"\n");
}

// Starts from a file with mode 0644 to show that Save does not keep the old mode, which would
// leave the token readable by other users.
TEST_F(ConfigStoreTest, SaveTightensAFileThatOthersCouldRead) {
  writeFile(configFile(), "server_url: x\n", 0644);
  ASSERT_TRUE(Save(Config{"x", "secret"}).ok());
  EXPECT_EQ(permissions(configFile()), 0600u);
  EXPECT_EQ(readFile(configFile()), "server_url: x\ntoken: secret\n");
}

TEST_F(ConfigStoreTest, SaveLeavesNoTemporaryFileBehind) {
  ASSERT_TRUE(Save(Default()).ok());
  // The second call covers replacing an existing file, after the first has covered creating it.
  ASSERT_TRUE(Save(Default()).ok());
  std::vector<std::string> names;
  DIR* dir = ::opendir(configDir().c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // readdir also returns the directory itself and its parent, which are dropped; any other
    // leftover beside config.yaml makes the comparison fail.
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  EXPECT_EQ(names, std::vector<std::string>{"config.yaml"});
}

TEST_F(ConfigStoreTest, OsErrorsPassThroughWithThePath) {
  // The parent directory does not exist and Save does not create it for a replaced path, so the
  // open fails, and the message names the requested file.
  const std::string missingDir = home_ / "missing/config.yaml";
  // The lambda refers to a local string, so it may be called only while this test is running.
  configFilePath = [&]() -> Expected<std::string> { return missingDir; };
  auto saved = Save(Default());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "open " + missingDir + ": No such file or directory");

  // A directory can be opened for reading but not read as a file, so this error comes from the
  // read step and says so.
  const std::string directory = home_.path();
  configFilePath = [&]() -> Expected<std::string> { return directory; };
  auto loaded = Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "read " + directory + ": Is a directory");
}

TEST_F(ConfigStoreTest, WithoutHomeEveryOperationFails) {
  // A null pointer stands for an unset HOME, which setenv cannot express. The cast gives both
  // entries one type, as the deduced initializer list requires.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", home, 1);
    }
    auto dir = GetConfigDir();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message, "$HOME is not defined");
    auto loaded = Load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, "$HOME is not defined");
    EXPECT_FALSE(Save(Default()).ok());
  }
}

TEST_F(ConfigStoreTest, ConfigDirectoryBlockedByAFileIsAnError) {
  // A plain file takes the name of the directory. That the name exists is therefore not enough to
  // count the directory as present.
  writeFile(home_ / ".brivvo", "not a directory");
  auto dir = GetConfigDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message, "mkdir " + configDir() + ": Not a directory");
}

TEST_F(ConfigStoreTest, HomePathIsCleaned) {
  ::setenv("HOME", (home_.path() + "//sub/../").c_str(), 1);
  // The extra //sub/../ must collapse to the plain home path. sub is not created in this test, so
  // the .. has to be resolved in the text and not on disk.
  auto dir = GetConfigDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message;
  EXPECT_EQ(*dir, configDir());
}

TEST_F(ConfigStoreTest, LoadAndSaveGoThroughTheReplaceablePath) {
  const std::string elsewhere = home_ / "elsewhere.yaml";
  configFilePath = [&]() -> Expected<std::string> { return elsewhere; };
  ASSERT_TRUE(Save(Config{"s", "t"}).ok());
  EXPECT_EQ(readFile(elsewhere), "server_url: s\ntoken: t\n");
  // Saving to a replaced path must not create .brivvo in the home directory as a side effect.
  EXPECT_FALSE(exists(configDir()));
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (Config{"s", "t"}));

  // An error from the path function must come out of Load and Save unchanged, with no prefix
  // added.
  configFilePath = []() -> Expected<std::string> { return Error{"no place"}; };
  auto failed = Load();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no place");
  auto notSaved = Save(Default());
  ASSERT_FALSE(notSaved.ok());
  EXPECT_EQ(notSaved.error().message, "no place");
}

}  // namespace
}  // namespace brivvo::config
