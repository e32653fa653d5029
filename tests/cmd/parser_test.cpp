/*
 * Tests the command layer in process: a command tree is run on a list of words with string streams
 * in place of the terminal, and the returned error and both streams are compared with the expected
 * texts. Two parts go below that level: one calls parseFlags on a small hand-made command and
 * looks at the variables it fills, the other asks completionAnswer for the text the shell scripts
 * receive. An error is expected once on the error stream here; the built program's stderr ends
 * with the message a second time.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/expected_help.h"
#include "cmd/root.h"

namespace brivvo::cmd {
namespace {

using expected::kRootHelp;
using expected::kTunnelUsage;

// What one run left behind. When ok is true, message is "", so a test can compare it without
// asking first.
struct Outcome {
  bool ok;
  std::string message;
  std::string out;
  std::string err;
};

// Both streams are declared before the console that writes to them and outlive the call to
// execute; their contents are copied into the result at the end.
Outcome runTree(Command& root, const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  Console console{out, err};
  auto done = execute(root, args, console);
  // error() is asked for only when the run failed.
  return {done.ok(), done.ok() ? "" : done.error().message, out.str(), err.str()};
}

// Builds a new tree for each run, so option values stored in one tree by a case are not there for
// the next.
Outcome runBrivvoTree(const std::vector<std::string>& args) {
  auto root = newRootCommand();
  return runTree(*root, args);
}

TEST(BrivvoHelp, RootHelpHasTheExactShape) {
  // "--help=true" is the same switch with its value written out.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}, {"--help=true"}}) {
    Outcome run = runBrivvoTree(args);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out, kRootHelp) << ::testing::PrintToString(args);
    EXPECT_EQ(run.err, "");
  }
}

// Help is found wherever it stands: before the command name, after it, or behind other options. In
// the last case the port is valid, and help is still printed instead of a tunnel being started.
TEST(BrivvoHelp, SubcommandHelpIsDescriptionThenUsage) {
  const std::string tunnelHelp = std::string("Start a tunnel\n\n") + kTunnelUsage;
  for (const auto& args : std::vector<std::vector<std::string>>{{"tunnel", "--help"},
                                                                {"tunnel", "-h"},
                                                                {"help", "tunnel"},
                                                                {"-h", "tunnel"},
                                                                {"tunnel", "--port", "5", "-h"}}) {
    Outcome run = runBrivvoTree(args);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out, tunnelHelp) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(runBrivvoTree({"login", "--help"}).out,
            "Save auth token\n\nUsage:\n  brivvo login <token> [flags]\n\nFlags:\n"
            "  -h, --help   help for login\n");
  EXPECT_EQ(runBrivvoTree({"register", "--help"}).out,
            "Generate a new auth token\n\nUsage:\n  brivvo register [flags]\n\nFlags:\n"
            "  -h, --help   help for register\n");
}

// A group called without one of its commands prints its help and succeeds. Only this block is
// pinned, by a search, so text around it may change.
TEST(BrivvoHelp, CompletionGroupListsItsShells) {
  Outcome run = runBrivvoTree({"completion"});
  EXPECT_TRUE(run.ok);
  EXPECT_NE(run.out.find("Usage:\n  brivvo completion [command]\n\nAvailable Commands:\n"
                         "  bash        Generate the autocompletion script for bash\n"
                         "  fish        Generate the autocompletion script for fish\n"
                         "  powershell  Generate the autocompletion script for powershell\n"
                         "  zsh         Generate the autocompletion script for zsh\n"),
            std::string::npos)
      << run.out;
}

TEST(BrivvoErrors, UnknownCommandGetsTheRunHintAndSuggestions) {
  struct Case {
    std::string word;
    std::string suggestions;
  };
  // The words are near a command in different ways: a letter missing, other letter case, or just
  // the beginning of the name. An entry's suggestions start with the blank line that sets them off
  // from the message.
  const std::vector<Case> cases = {
      {"foo", ""},
      {"tunel", "\n\nDid you mean this?\n\ttunnel\n"},
      {"TUNNEL", "\n\nDid you mean this?\n\ttunnel\n"},
      {"log", "\n\nDid you mean this?\n\tlogin\n"},
      {"reg", "\n\nDid you mean this?\n\tregister\n"},
      {"hel", ""},  // help itself is never suggested
  };
  for (const auto& c : cases) {
    // The option after the unknown word must not change the outcome: the error is about the word,
    // not about --port, which the root does not have.
    Outcome run = runBrivvoTree({c.word, "--port", "5"});
    std::string message = "unknown command \"" + c.word + "\" for \"brivvo\"" + c.suggestions;
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.message, message);
    EXPECT_EQ(run.err, "Error: " + message + "\nRun 'brivvo --help' for usage.\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(BrivvoErrors, OptionAndArgumentErrorsPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Some cases show which error wins. In "-hx" the unknown x is reported although h comes first
  // and asks for help. In the --allow-ip case the first block is valid and the second is still
  // checked: 99 is past the 32 bits of an IPv4 address. "0x10000" is read as 65536 before the
  // range check, so the message shows the decimal number. "---port" is bad syntax, not an unknown
  // option.
  const std::vector<Case> cases = {
      {{"tunnel"}, "specify --port or --url"},
      {{"tunnel", "extra", "words"}, "specify --port or --url"},
      {{"tunnel", "--foo"}, "unknown flag: --foo"},
      {{"tunnel", "--foo=1"}, "unknown flag: --foo"},
      {{"tunnel", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"tunnel", "-hx"}, "unknown shorthand flag: 'x' in -x"},
      {{"tunnel", "--port"}, "flag needs an argument: --port"},
      {{"tunnel", "--port", "abc"}, "invalid argument \"abc\" for \"--port\" flag: invalid syntax"},
      {{"tunnel", "--port="}, "invalid argument \"\" for \"--port\" flag: invalid syntax"},
      {{"tunnel", "--port", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--port\" flag: value out of range"},
      {{"tunnel", "--tcp=yes"}, "invalid argument \"yes\" for \"--tcp\" flag: invalid syntax"},
      {{"tunnel", "--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: invalid syntax"},
      {{"tunnel", "---port"}, "bad flag syntax: ---port"},
      {{"tunnel", "--port", "70000"}, "invalid port 70000: must be from 1 to 65535"},
      {{"tunnel", "--port", "0x10000"}, "invalid port 65536: must be from 1 to 65535"},
      {{"tunnel", "--url", "ftp://localhost"},
       "invalid --url \"ftp://localhost\": scheme must be http or https"},
      {{"tunnel", "--port", "80", "--basic-auth", "ann"},
       "--basic-auth wants user:password, both non-empty"},
      {{"tunnel", "--port", "80", "--basic-auth", "ann:"},
       "--basic-auth wants user:password, both non-empty"},
      {{"tunnel", "--port", "80", "--allow-ip", "10.0.0.0/8", "--allow-ip", "10.0.0.0/99"},
       "--allow-ip 10.0.0.0/99: the prefix length must be 0 to 32"},
      {{"tunnel", "--port", "80", "--deny-ip", "example.com"},
       "--deny-ip example.com: not an IP address or CIDR block"},
      {{"tunnel", "--port", "80", "--proxy-protocol"}, "--proxy-protocol needs --tcp"},
      {{"tunnel", "--port", "80", "--log-format", "xml"}, "--log-format must be text or json"},
  };
  for (const auto& c : cases) {
    Outcome run = runBrivvoTree(c.args);
    EXPECT_FALSE(run.ok) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.message, c.message);
    // The usage ends in its own newline, so the output closes with a blank line.
    EXPECT_EQ(run.err, "Error: " + c.message + "\n" + kTunnelUsage + "\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(BrivvoErrors, LoginTakesExactlyOneArgument) {
  // After "--" the word "-a" is an argument and not an option, which makes three in the last case.
  // The "--" itself is not counted.
  for (const auto& [args, received] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"login"}, 0}, {{"login", "a", "b"}, 2}, {{"login", "--", "-a", "b", "c"}, 3}}) {
    Outcome run = runBrivvoTree(args);
    std::string message = "accepts 1 arg(s), received " + std::to_string(received);
    EXPECT_EQ(run.message, message);
    EXPECT_EQ(run.err, "Error: " + message + "\n" + expected::kLoginUsage + "\n");
  }
}

// A small tree of its own, to pin down option parsing independent of brivvo.
class ParseFlagsTest : public ::testing::Test {
 protected:
  // Each flag is given the address of a member, and parsing writes there. The members are declared
  // after command_ but are already initialised when this body runs, so their default values are in
  // place before any parsing.
  ParseFlagsTest() : command_("run [things]", "Run") {
    command_.addFlag(Flag::makeInteger("count", &count_, "how many"));
    command_.addFlag(Flag::makeText("name", &name_, "what"));
    command_.addFlag(Flag::makeSwitch("verbose", &verbose_, "talk"));
    Flag quiet = Flag::makeSwitch("quiet", &quiet_, "hush");
    // The shorthand is set before the flag is handed to the command. The three flags above have
    // none and can be given by long name only.
    quiet.shorthand = 'q';
    command_.addFlag(quiet);
    Flag level = Flag::makeInteger("level", &level_, "depth");
    level.shorthand = 'l';
    command_.addFlag(level);
  }

  Command command_;
  std::int64_t count_ = 0;
  std::int64_t level_ = 0;
  // Starts as "unset" so that "--name=", which stores an empty text, differs from an option that
  // was never given.
  std::string name_ = "unset";
  bool verbose_ = false;
  bool quiet_ = false;
};

// "-ql7" is read letter by letter: q is a switch and takes nothing, l wants a value and takes the
// rest, 7. After "--" nothing is an option any more, so "--count" and "-q" come out as plain
// arguments behind "a" and "b".
TEST_F(ParseFlagsTest, FillsVariablesAndKeepsPositionalArgumentsInOrder) {
  auto positional = parseFlags(command_, {"a", "--count", "5", "b", "--count=6",
                                          "--name=", "--verbose", "-ql7", "--", "--count", "-q"});
  // An ASSERT, because the result is dereferenced below and holds no arguments when parsing
  // failed.
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  EXPECT_EQ(*positional, (std::vector<std::string>{"a", "b", "--count", "-q"}));
  EXPECT_EQ(count_, 6);  // the last one wins
  EXPECT_EQ(name_, "");
  EXPECT_TRUE(verbose_);
  EXPECT_TRUE(quiet_);
  EXPECT_EQ(level_, 7);
}

// "--verbose" is used up as the text of --name, so the switch stays off. In the same way -l takes
// "-3", which "-l=4" then replaces; the equals sign is not part of the value. A lone "-" is an
// argument.
TEST_F(ParseFlagsTest, ValueOptionsTakeTheNextWordWhateverItLooksLike) {
  auto positional = parseFlags(command_, {"--name", "--verbose", "-l", "-3", "-", "-l=4"});
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  EXPECT_EQ(name_, "--verbose");
  EXPECT_FALSE(verbose_);
  EXPECT_EQ(level_, 4);
  EXPECT_EQ(*positional, std::vector<std::string>{"-"});
}

// "--verbose false" turns the switch on and leaves "false" as an argument, since a switch does not
// look at the next word. "F" is accepted as false, and the later --quiet replaces the earlier one.
TEST_F(ParseFlagsTest, SwitchesTakeAValueOnlyAfterEquals) {
  auto positional = parseFlags(command_, {"--verbose", "false", "--quiet=true", "--quiet=F"});
  ASSERT_TRUE(positional.ok());
  EXPECT_TRUE(verbose_);
  EXPECT_FALSE(quiet_);
  EXPECT_EQ(*positional, std::vector<std::string>{"false"});
}

// The message shows the failing letter behind its own dash, not the group as typed: "-ql" is
// reported as "-l". There l ends both the group and the list, so no value is left for it. In "-lx"
// the x is the value of l and not another letter, which makes it a bad number instead of an
// unknown option.
TEST_F(ParseFlagsTest, ShorthandErrorsNameTheLetter) {
  auto missing = parseFlags(command_, {"-ql"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "flag needs an argument: 'l' in -l");
  auto unknown = parseFlags(command_, {"-qz"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown shorthand flag: 'z' in -z");
  auto bad = parseFlags(command_, {"-lx"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid argument \"x\" for \"-l, --level\" flag: invalid syntax");
}

// The last word is the one being completed and the words before it choose the command. The final
// argument decides whether descriptions are added after a tab. The answer ends in the ":4" line
// even when nothing matches.
TEST(Completion, AnswersSubcommandsAndTunnelFlags) {
  auto root = newRootCommand();
  EXPECT_EQ(completionAnswer(*root, {""}, false),
            "completion\nhelp\nlogin\nregister\ntunnel\n:4\n");
  EXPECT_EQ(completionAnswer(*root, {"t"}, true), "tunnel\tStart a tunnel\n:4\n");
  EXPECT_EQ(completionAnswer(*root, {"tunnel", "--"}, false),
            "--allow-ip\n--api-key\n--basic-auth\n--deny-ip\n--dev\n--drain-timeout\n--help\n"
            "--host-header\n--links\n--log-format\n--name\n--pool\n--port\n--proxy-protocol\n"
            "--reconnect\n--tcp\n--url\n:4\n");
  // The prefix "--h" fits two options, and both are offered with their descriptions.
  EXPECT_EQ(completionAnswer(*root, {"tunnel", "--h"}, true),
            "--help\thelp for tunnel\n--host-header\tRewrite Host header (use 'rewrite' to set "
            "to localhost:<port>)\n:4\n");
  // An option waiting for its value gets no candidates.
  EXPECT_EQ(completionAnswer(*root, {"tunnel", "--port", ""}, false), ":4\n");
  EXPECT_EQ(completionAnswer(*root, {"completion", ""}, false),
            "bash\nfish\npowershell\nzsh\n:4\n");
  // The words after help are completed as command names, so "lo" gives login.
  EXPECT_EQ(completionAnswer(*root, {"help", "lo"}, false), "login\n:4\n");
  // An unknown command has nothing to offer; the answer is then the closing line alone, not an
  // error.
  EXPECT_EQ(completionAnswer(*root, {"nonsense", ""}, false), ":4\n");
}

}  // namespace
}  // namespace brivvo::cmd
