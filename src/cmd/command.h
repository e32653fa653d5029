#pragma once
// A small command-line parser: a tree of commands with typed options, help and
// usage text, "did you mean" suggestions and shell-completion answers. Parsing
// and text building are free of I/O; execute() writes through a Console so
// tests can capture everything. Used from the main thread only.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace brivvo::cmd {

struct Console {
  std::ostream& out;
  std::ostream& err;
};

// One option. Its value lives in a variable of the command layer, which the
// parser fills; `target` points at it.
struct Flag {
  enum class Kind { Switch, Integer, Text, TextList };

  std::string name;    // without the leading "--"
  char shorthand = 0;  // 0: none
  Kind kind = Kind::Text;
  std::string help;
  bool* switchTarget = nullptr;
  std::int64_t* integerTarget = nullptr;
  std::string* textTarget = nullptr;
  std::vector<std::string>* listTarget = nullptr;  // each use adds one value

  static Flag makeSwitch(std::string name, bool* target, std::string help);
  static Flag makeInteger(std::string name, std::int64_t* target, std::string help);
  static Flag makeText(std::string name, std::string* target, std::string help);
  // May be given more than once; every value is kept, in order.
  static Flag makeTextList(std::string name, std::vector<std::string>* target, std::string help);

  // "--name" or "-h, --name", as messages name the option.
  std::string displayName() const;
  // Reads and stores one value; the error is the reason, without context.
  Expected<void> set(std::string_view value) const;
};

class Command;
using Action = std::function<Expected<void>(Command& command, const std::vector<std::string>& args,
                                            Console& console)>;
using ArgsRule =
    std::function<Expected<void>(const Command& command, const std::vector<std::string>& args)>;

// Exactly n positional arguments: "accepts n arg(s), received m".
ArgsRule exactArgs(std::size_t n);
// None: "unknown command "x" for "<path>"".
ArgsRule noArgs();

class Command {
 public:
  // `use` is the usage line without the parent path: "login <token>".
  Command(std::string use, std::string shortText);
  // The help option points into the command itself.
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string longText;
  bool hidden = false;
  // Hands every argument, option-like or not, to the action untouched.
  bool disableFlagParsing = false;
  // empty: the command only shows its help. An error with an empty message
  // means the action has told the user itself: status 1, no more words.
  Action action;
  ArgsRule argsRule;  // empty: any arguments

  Command& addCommand(std::unique_ptr<Command> child);
  Command& addFlag(Flag flag);

  const std::string& use() const { return use_; }
  const std::string& shortText() const { return shortText_; }
  std::string name() const;
  std::string commandPath() const;
  Command* parent() const { return parent_; }
  bool runnable() const { return static_cast<bool>(action); }
  // The subcommands in the order they were added.
  const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
  Command* findCommand(std::string_view name) const;
  // Local options plus -h/--help, sorted by name.
  std::vector<const Flag*> flags() const;
  const Flag* findFlag(std::string_view name) const;
  const Flag* findShorthand(char shorthand) const;

  // "brivvo tunnel [flags]".
  std::string useLine() const;
  // Usage:, Available Commands:, Flags: and the closing hint; ends with "\n".
  std::string usageText() const;
  // The description, an empty line and the usage text.
  std::string helpText() const;
  // Similar names of visible subcommands, as the tail of an error message.
  std::string suggestionsFor(std::string_view typed) const;
  // Set by -h/--help during parsing.
  bool helpRequested() const { return helpRequested_; }
  // Shown in listings: visible and either runnable or a group of commands.
  bool availableForListing() const;
  bool hasAvailableSubcommands() const;

 private:
  std::string use_;
  std::string shortText_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<Flag> flags_;
  Flag helpFlag_;
  bool helpRequested_ = false;
};

// The command that a list of words selects, and the words left for it.
struct Selection {
  Command* command;
  std::vector<std::string> rest;
};
Selection findCommand(Command& root, const std::vector<std::string>& args);

// Fills the command's option variables from `args` and gives the positional
// arguments. Errors read as the user sees them ("unknown flag: --x").
Expected<std::vector<std::string>> parseFlags(Command& command,
                                              const std::vector<std::string>& args);

// Adds the `help` command and the `completion` command with its per-shell
// script generators and the hidden completion answerers. Call once, after the
// program's own commands are attached.
void addDefaultCommands(Command& root);

// Selects and runs a command. Help goes to console.out. An error is printed
// first as "Error: <message>" with the usage text (or the "Run ... --help"
// hint for an unknown command) on console.err, then returned so that the
// caller can report it again.
Expected<void> execute(Command& root, const std::vector<std::string>& args, Console& console);

// The candidates the shell should offer for the last word of `words` (the
// word under the cursor, possibly empty), one "name\tdescription" line each
// (names only without descriptions), then a ":<directive>" line.
std::string completionAnswer(Command& root, std::vector<std::string> words, bool descriptions);

// Completion scripts for the shells the completion command knows.
std::string bashCompletionScript(const std::string& program);
std::string zshCompletionScript(const std::string& program);
std::string fishCompletionScript(const std::string& program);
std::string powershellCompletionScript(const std::string& program);

}  // namespace brivvo::cmd
