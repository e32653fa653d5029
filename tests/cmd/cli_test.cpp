// End-to-end tests: the built brivvo binary with a fresh HOME each time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/expected_help.h"
#include "cmd/loopback_port.h"
#include "support/subprocess.h"

namespace brivvo::cmd {
namespace {

using testsupport::Environment;
using testsupport::ProcessResult;
using testsupport::runBrivvo;
using testsupport::TempDir;

// Spelled out here instead of taken from the program, so a changed default fails the tests. It is
// expected in two places: the file login writes when none exists, and the address register shows
// when neither BRIVVO_SERVER nor a configuration names one.
constexpr const char* kDefaultServer = "localhost:7800";
// Lower-case hex in groups of 8-4-4-4-12, the shape login accepts. The malformed tokens further
// down are this one with a single thing changed, so each refusal has one cause.
constexpr const char* kToken = "0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// GoogleTest builds a new fixture object for each test, so home_ is not shared between tests. It
// is shared by all runs inside one test: what one run writes, the next one finds, and a check of
// the directory after a loop covers every run of that loop.
class CliTest : public ::testing::Test {
 protected:
  // Starts from the minimal environment for home_ and lays extra over it, so a name given in extra
  // replaces the one already there. Whatever variables a test depends on should be passed through
  // extra.
  ProcessResult run(const std::vector<std::string>& args, const Environment& extra = {}) {
    Environment env = testsupport::minimalEnvironment(home_.path());
    for (const auto& [name, value] : extra) env[name] = value;
    ProcessResult result = runBrivvo(args, env);
    // A timeout is recorded as a failure but does not stop the test. The caller still gets the
    // result, and its own checks then show how far the program came.
    EXPECT_FALSE(result.timedOut) << ::testing::PrintToString(args);
    return result;
  }

  // The stderr shape of an error that comes with the command's usage text.
  static std::string usageError(const std::string& message, const std::string& usage) {
    // The message is expected twice, before and after the usage. The usage constants already end
    // in a newline, so the one added here makes the blank line that separates the usage from the
    // second copy.
    return "Error: " + message + "\n" + usage + "\n" + message + "\n";
  }

  // The message of the "Error: " line that opens stderr.
  static std::string errorMessage(const std::string& err) {
    // Returns "" when the prefix is absent, so that a caller's starts_with check fails instead of
    // comparing unrelated text.
    if (!err.starts_with("Error: ")) return "";
    // The prefix is 7 characters long. For "Error: abc\n" the newline is at 10, and 10 - 7 = 3
    // characters are taken. Without a newline the length is huge and substr stops at the end of
    // the text. A message of several lines is cut after its first.
    return err.substr(7, err.find('\n') - 7);
  }

  // Lists directories as well as files, at any depth, relative to home_. An empty result therefore
  // shows that a run did not leave even an empty .brivvo directory behind.
  std::vector<std::string> homeEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
      names.push_back(std::filesystem::relative(entry.path(), home_.path()).string());
    }
    // Directory iteration has no specified order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string configFile() const { return home_ / ".brivvo/config.yaml"; }

  // A file that cannot be opened reads as "", so a missing file shows up as a mismatch in the
  // caller's comparison and not as an error here.
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Replaces whatever the file held. The directory has to be made first, because opening an
  // ofstream does not create missing parents.
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(home_ / ".brivvo");
    // The stream is a temporary, flushed and closed at the end of this statement, so the program
    // started next reads the complete text.
    std::ofstream(configFile(), std::ios::binary) << text;
  }

  TempDir home_;
};

// The empty argument list belongs here too: calling the program with no command is a success that
// prints help to stdout, not an error.
TEST_F(CliTest, RootHelpOnEveryRoute) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    ProcessResult result = run(args);
    EXPECT_EQ(result.exitStatus, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(result.out, expected::kRootHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(result.err, "");
  }
}

// This error carries a one-line hint where option errors carry the usage text, so usageError does
// not fit and the output is written out in full.
TEST_F(CliTest, UnknownCommandIsReportedTwice) {
  ProcessResult plain = run({"foo"});
  EXPECT_EQ(plain.exitStatus, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err,
            "Error: unknown command \"foo\" for \"brivvo\"\n"
            "Run 'brivvo --help' for usage.\n"
            "unknown command \"foo\" for \"brivvo\"\n");

  // One letter short of "tunnel", which is close enough for a suggestion; "foo" above gets none.
  ProcessResult similar = run({"tunel"});
  EXPECT_EQ(similar.exitStatus, 1);
  const std::string message =
      "unknown command \"tunel\" for \"brivvo\"\n\nDid you mean this?\n\ttunnel\n";
  // With a suggestion the message itself ends in a newline. The "\n" before "Run" therefore makes
  // a blank line, and the last one leaves stderr ending in an empty line.
  EXPECT_EQ(similar.err,
            "Error: " + message + "\nRun 'brivvo --help' for usage.\n" + message + "\n");
}

// Stray words after the command are not taken for a port and are not reported either: both forms
// give the same error.
TEST_F(CliTest, TunnelWithoutPortOrUrlTouchesNothing) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"tunnel"}, {"tunnel", "ignored", "words"}}) {
    ProcessResult result = run(args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usageError("specify --port or --url", expected::kTunnelUsage));
  }
  EXPECT_EQ(homeEntries(), std::vector<std::string>{});
}

// These fail while the options are being read, before a port's range matters. The 20-digit number
// does not fit 64 bits, hence "value out of range" and not the "invalid port" message. In the
// --tcp case the port is valid, so the error can only come from the switch's value.
TEST_F(CliTest, BadPortValuesAreOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"tunnel", "--port", "abc"}, "invalid argument \"abc\" for \"--port\" flag: invalid syntax"},
      {{"tunnel", "--port=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--port\" flag: value out of range"},
      {{"tunnel", "--port"}, "flag needs an argument: --port"},
      {{"tunnel", "--tcp=maybe", "--port", "1"},
       "invalid argument \"maybe\" for \"--tcp\" flag: invalid syntax"},
      {{"tunnel", "--bogus"}, "unknown flag: --bogus"},
      {{"tunnel", "-x"}, "unknown shorthand flag: 'x' in -x"},
  };
  for (const auto& c : cases) {
    ProcessResult result = run(c.args);
    EXPECT_EQ(result.exitStatus, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.err, usageError(c.message, expected::kTunnelUsage));
  }
}

// Values outside 1..65535 echo the parsed number, which shows how each
// integer form was read, and fail before the configuration is touched.
TEST_F(CliTest, PortFormsAreReadThenRangeChecked) {
  struct Case {
    std::string text;
    std::string value;
  };
  // 65536 is the first number past the range, written in each base: 0x10000 is 16^4, 0o200000 and
  // 0200000 are 2 * 8^5, and 0b1 followed by sixteen zeros is 2^16. Underscores may separate
  // digits. "-5" is a word of its own and is still taken as the value of --port, not as an option.
  const std::vector<Case> cases = {
      {"0x10000", "65536"},
      {"0X1_0000", "65536"},
      {"0o200000", "65536"},
      {"0200000", "65536"},
      {"0b10000000000000000", "65536"},
      {"1_000_000", "1000000"},
      {"70000", "70000"},
      {"-5", "-5"},
      {"-0x10", "-16"},
  };
  for (const auto& c : cases) {
    ProcessResult result = run({"tunnel", "--port", c.text});
    std::string message = "invalid port " + c.value + ": must be from 1 to 65535";
    EXPECT_EQ(result.exitStatus, 1) << c.text;
    EXPECT_EQ(result.err, usageError(message, expected::kTunnelUsage)) << c.text;
  }
  EXPECT_EQ(homeEntries(), std::vector<std::string>{});
}

// Each URL breaks one rule and keeps the others: a host that is not local, a scheme other than
// http or https, a port past 65535.
TEST_F(CliTest, UrlMustNameALocalWebServer) {
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http://example.com:8080",
       "invalid --url \"http://example.com:8080\": host must be localhost or a loopback address"},
      {"ftp://localhost:21", "invalid --url \"ftp://localhost:21\": scheme must be http or https"},
      {"http://localhost:70000",
       "invalid --url \"http://localhost:70000\": port must be from 1 to 65535"},
  };
  for (const auto& c : cases) {
    ProcessResult result = run({"tunnel", "--url", c.url});
    EXPECT_EQ(result.exitStatus, 1) << c.url;
    EXPECT_EQ(result.err, usageError(c.message, expected::kTunnelUsage));
  }
  // The text in the parentheses gives the parser's reason, which is not pinned here; the check
  // stops at the opening one.
  ProcessResult unparsable = run({"tunnel", "--url=::"});
  EXPECT_EQ(unparsable.exitStatus, 1);
  EXPECT_TRUE(unparsable.err.starts_with("Error: invalid --url \"::\": cannot parse it as a URL ("))
      << unparsable.err;
  EXPECT_EQ(homeEntries(), std::vector<std::string>{});
}

// Nothing listens on either port, yet the error expected is about the server, and no complaint
// about the local port comes before it. The --dev line goes to stdout ahead of the attempt and
// stays there when it fails.
TEST_F(CliTest, ConnectFailureIsReportedAfterTheDevModeLine) {
  const std::string server = "127.0.0.1:" + std::to_string(closedLoopbackPort());
  const std::string localPort = std::to_string(closedLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"tunnel", "--port", localPort}, ""},
      {{"tunnel", "--url", "http://localhost:" + localPort, "--dev"},
       "✓ Dev mode forced via --dev\n"},
  };
  for (const auto& c : cases) {
    ProcessResult result = run(c.args, {{"BRIVVO_SERVER", server}});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, c.out);
    // The end of the message depends on how the connection failed. It is taken from stderr,
    // checked by its prefix, and then used to check that the whole output has the usual shape.
    std::string message = errorMessage(result.err);
    EXPECT_TRUE(message.starts_with("connect: connect to server: ")) << result.err;
    EXPECT_EQ(result.err, usageError(message, expected::kTunnelUsage));
  }
  // The server address came from the environment: the configuration was not read.
  EXPECT_EQ(homeEntries(), std::vector<std::string>{});
}

// The token given twice is well formed, so the count alone is at fault.
TEST_F(CliTest, LoginChecksItsArgumentCount) {
  for (const auto& [args, received] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"login"}, 0}, {{"login", kToken, kToken}, 2}}) {
    ProcessResult result = run(args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, usageError("accepts 1 arg(s), received " + std::to_string(received),
                                     expected::kLoginUsage));
  }
  EXPECT_EQ(homeEntries(), std::vector<std::string>{});
}

// In order: upper-case hex, the first hyphen missing, a trailing space, and an empty word. The
// empty word still counts as an argument, so it gets the format error and not the one about the
// count.
TEST_F(CliTest, LoginRefusesMalformedTokensWithoutTouchingTheDisk) {
  for (const std::string token :
       {"0F8E2C1A-1B2C-4D5E-8F90-A1B2C3D4E5F6", "0f8e2c1a1b2c-4d5e-8f90-a1b2c3d4e5f6",
        "0f8e2c1a-1b2c-4d5e-8f90-a1b2c3d4e5f6 ", ""}) {
    ProcessResult result = run({"login", token});
    EXPECT_EQ(result.exitStatus, 1) << token;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usageError("invalid token format", expected::kLoginUsage));
  }
  EXPECT_EQ(homeEntries(), std::vector<std::string>{});
}

// BRIVVO_SERVER is set to show that login does not store it: the file gets the default address,
// not the one from the environment.
TEST_F(CliTest, LoginCreatesAPrivateConfigFile) {
  ProcessResult result = run({"login", kToken}, {{"BRIVVO_SERVER", "ignored.example:1"}});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "Token saved successfully.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(configFile()),
            std::string("server_url: ") + kDefaultServer + "\ntoken: " + kToken + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(configFile().c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. The file holds the token, so nobody but its
  // owner may read or write it; the directory may be listed by others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ / ".brivvo").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// Login writes the file anew from the values it knows. The server stays and the token is replaced,
// while the comment and the unknown key "extra" are gone.
TEST_F(CliTest, LoginKeepsTheServerAndRefusesAMalformedFile) {
  writeConfig("# mine\nserver_url: custom.example:9\ntoken: old\nextra: x\n");
  ProcessResult saved = run({"login", kToken});
  EXPECT_EQ(saved.exitStatus, 0) << saved.err;
  EXPECT_EQ(readFile(configFile()),
            std::string("server_url: custom.example:9\ntoken: ") + kToken + "\n");

  // The bracket is never closed, so the text is not valid YAML. Login must then fail and leave the
  // file byte for byte as it was, instead of replacing it and losing the user's server address.
  const std::string broken = "server_url: [oops\n";
  writeConfig(broken);
  ProcessResult refused = run({"login", kToken});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out, "");
  std::string message = errorMessage(refused.err);
  EXPECT_TRUE(message.starts_with("save token: yaml: line ")) << refused.err;
  EXPECT_EQ(refused.err, usageError(message, expected::kLoginUsage));
  EXPECT_EQ(readFile(configFile()), broken);
}

TEST_F(CliTest, RegisterPrintsAFreshUsableToken) {
  // Group 1 is the token, and the back reference requires the login hint to repeat that same
  // token. Group 2 is the server. regex_match has to cover the whole output, so extra text before
  // or after fails.
  const std::regex shape(
      "Token generated:\n"
      "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\n"
      "\n"
      "Save this token\\. Use 'brivvo login \\1' to set it\\.\n"
      "Or visit https://([^\n]*)/account to view your dashboard\\.\n");
  std::vector<std::string> tokens;
  for (const auto& [server, shown] : std::vector<std::pair<std::string, std::string>>{
           {"", kDefaultServer}, {"tunnel.example.org:8443", "tunnel.example.org:8443"}}) {
    Environment extra;
    // An empty server in the table means the variable is left unset, which is not the same as set
    // to "".
    if (!server.empty()) extra["BRIVVO_SERVER"] = server;
    ProcessResult result = run({"register", "extra", "args"}, extra);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    std::smatch match;
    // Has to be an ASSERT: the lines below read the groups, and tokens[0] and tokens[1] are used
    // after the loop.
    ASSERT_TRUE(std::regex_match(result.out, match, shape)) << result.out;
    EXPECT_EQ(match[2], shown);
    tokens.push_back(match[1]);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  for (const auto& token : tokens) {
    // Ties the two commands together: what register generates must pass the format check of login.
    EXPECT_EQ(run({"login", token}).exitStatus, 0) << token;
  }
}

TEST_F(CliTest, RegisterShowsTheConfiguredServer) {
  // The file has no token, and register must still take the server from it.
  writeConfig("server_url: from-file.example\n");
  ProcessResult result = run({"register"});
  EXPECT_NE(result.out.find("Or visit https://from-file.example/account"), std::string::npos)
      << result.out;
  // An empty BRIVVO_SERVER does not count.
  ProcessResult emptyVariable = run({"register"}, {{"BRIVVO_SERVER", ""}});
  EXPECT_NE(emptyVariable.out.find("Or visit https://from-file.example/account"),
            std::string::npos);
}

TEST_F(CliTest, BashCompletionScriptIsValidAndAsksTheBinary) {
  ProcessResult script = run({"completion", "bash"});
  ASSERT_EQ(script.exitStatus, 0);
  const std::string path = home_ / "brivvo.bash";
  std::ofstream(path) << script.out;
  testsupport::Subprocess::Options check;
  check.program = "/bin/bash";
  // With -n bash parses the script without running it, so a syntax error gives a non-zero status.
  check.args = {"-n", path};
  check.env = testsupport::minimalEnvironment(home_.path());
  ProcessResult syntax = testsupport::Subprocess(check).wait(std::chrono::seconds(10));
  EXPECT_EQ(syntax.exitStatus, 0) << syntax.err;

  // The last argument is the word being completed. Empty, it matches every subcommand, and each is
  // answered with a tab and its description.
  ProcessResult commands = run({"__complete", ""});
  EXPECT_EQ(commands.out,
            "completion\tGenerate the autocompletion script for the specified shell\n"
            "help\tHelp about any command\n"
            "login\tSave auth token\n"
            "register\tGenerate a new auth token\n"
            "tunnel\tStart a tunnel\n"
            ":4\n");
  ProcessResult flags = run({"__completeNoDesc", "tunnel", "--"});
  EXPECT_EQ(flags.out,
            "--allow-ip\n--api-key\n--basic-auth\n--deny-ip\n--dev\n--drain-timeout\n--help\n"
            "--host-header\n--links\n--log-format\n--name\n--pool\n--port\n--proxy-protocol\n"
            "--reconnect\n--tcp\n--url\n:4\n");

  for (const char* shell : {"zsh", "fish", "powershell"}) {
    ProcessResult other = run({"completion", shell});
    EXPECT_EQ(other.exitStatus, 0) << shell;
    EXPECT_NE(other.out.find("brivvo"), std::string::npos) << shell;
    // The trailing space matters: "__complete " does not occur inside "__completeNoDesc ", so the
    // check tells the two variants apart.
    EXPECT_NE(other.out.find("__complete "), std::string::npos) << shell;
  }
  ProcessResult plain = run({"completion", "bash", "--no-descriptions"});
  EXPECT_NE(plain.out.find("__completeNoDesc "), std::string::npos);
}

}  // namespace
}  // namespace brivvo::cmd
