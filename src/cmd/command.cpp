/*
 * Turns a list of words into the run of one command. execute() lets findCommand() walk down the
 * tree, taking out each word that names a subcommand. parseFlags() then writes option values
 * through the pointers held by the flags and returns the remaining words, which go to the argument
 * rule and last to the action. Usage, help and suggestions are built from the same tree and flags.
 * Values are stored while parsing goes on, so those read before a later error stay set.
 */
#include "cmd/command.h"

#include <algorithm>
#include <cctype>
#include <ostream>

#include "cmd/flag_values.h"
#include "util/ascii.h"

namespace brivvo::cmd {

namespace {

// Listings pad command names to at least this width.
constexpr std::size_t kMinNamePadding = 11;

// Levenshtein distance, keeping one row of the table: after round i, row[j] is the cost of turning
// the first i letters of a into the first j letters of b. "lgin" and "login" give 1, for one
// insertion.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Still the value of the previous round. It must be saved before row[j] is overwritten,
      // because the next column uses it as its diagonal.
      std::size_t above = row[j];
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string rightPad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string trimTrailingSpace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

const char* valueTypeName(Flag::Kind kind) {
  switch (kind) {
    case Flag::Kind::Integer:
      return "int";
    case Flag::Kind::Text:
      return "string";
    case Flag::Kind::TextList:
      return "stringArray";
    case Flag::Kind::Switch:
      break;
  }
  return "";
}

// One line per option, help texts aligned three blanks after the longest
// name-and-type column.
std::string flagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const Flag* flag : flags) {
    // Six blanks take the place of "  -h, ", so the long names start in the same column with or
    // without a shorthand.
    std::string head = flag->shorthand != 0
                           ? std::string("  -") + flag->shorthand + ", --" + flag->name
                           : "      --" + flag->name;
    if (flag->kind != Flag::Kind::Switch) head += std::string(" ") + valueTypeName(flag->kind);
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  // A second pass is needed because the column width is known only once every head has been built.
  std::string out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    out += rightPad(heads[i], width) + "   " + flags[i]->help + "\n";
  }
  return out;
}

// Index of the first word in `args` that is not an option or an option's
// value, or npos. Options this command does not know are taken to carry a
// value in the next word unless written with "=".
std::size_t firstPositional(const Command& command, const std::vector<std::string>& args) {
  // With an integer option "port", the words "--port 80 start" give index 2: the option is known
  // to take a value, so 80 is stepped over. Forms that carry their value, such as "--port=80" or
  // "-p5", match no branch below and are passed over alone. An empty word or a lone "-" counts as
  // positional.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Words after "--" are plain arguments, so none of them may select a subcommand.
    if (word == "--") return std::string::npos;
    if (word.size() > 2 && word.starts_with("--") && word.find('=') == std::string::npos) {
      const Flag* flag = command.findFlag(std::string_view(word).substr(2));
      if (flag == nullptr || flag->kind != Flag::Kind::Switch) ++i;
    } else if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
      const Flag* flag = command.findShorthand(word[1]);
      if (flag == nullptr || flag->kind != Flag::Kind::Switch) ++i;
    } else if (word.size() < 2 || word[0] != '-') {
      return i;
    }
  }
  return std::string::npos;
}

Error invalidValue(const Flag& flag, std::string_view value, const Error& reason) {
  return Error{"invalid argument " + quoted(value) + " for " + quoted(flag.displayName()) +
               " flag: " + reason.message};
}

Expected<void> setFlag(const Flag& flag, std::string_view value) {
  auto stored = flag.set(value);
  if (!stored) return invalidValue(flag, value, stored.error());
  return {};
}

}  // namespace

Flag Flag::makeSwitch(std::string name, bool* target, std::string help) {
  Flag flag;
  flag.name = std::move(name);
  flag.kind = Kind::Switch;
  flag.help = std::move(help);
  flag.switchTarget = target;
  return flag;
}

Flag Flag::makeInteger(std::string name, std::int64_t* target, std::string help) {
  Flag flag;
  flag.name = std::move(name);
  flag.kind = Kind::Integer;
  flag.help = std::move(help);
  flag.integerTarget = target;
  return flag;
}

Flag Flag::makeText(std::string name, std::string* target, std::string help) {
  Flag flag;
  flag.name = std::move(name);
  flag.kind = Kind::Text;
  flag.help = std::move(help);
  flag.textTarget = target;
  return flag;
}

Flag Flag::makeTextList(std::string name, std::vector<std::string>* target, std::string help) {
  Flag flag;
  flag.name = std::move(name);
  flag.kind = Kind::TextList;
  flag.help = std::move(help);
  flag.listTarget = target;
  return flag;
}

std::string Flag::displayName() const {
  if (shorthand != 0) return std::string("-") + shorthand + ", --" + name;
  return "--" + name;
}

// The kind decides which target pointer is written, so that pointer must be set and its variable
// must outlive the flag; the make functions set the two together. A repeated option overwrites the
// earlier value, except for a list, which grows.
Expected<void> Flag::set(std::string_view value) const {
  switch (kind) {
    case Kind::Switch: {
      // Parsing into a local first leaves the target as it was when the value is refused.
      auto parsed = parseSwitch(value);
      if (!parsed) return parsed.error();
      *switchTarget = *parsed;
      return {};
    }
    case Kind::Integer: {
      auto parsed = parseInteger(value);
      if (!parsed) return parsed.error();
      *integerTarget = *parsed;
      return {};
    }
    case Kind::Text:
      *textTarget = std::string(value);
      return {};
    case Kind::TextList:
      listTarget->emplace_back(value);
      return {};
  }
  return {};
}

ArgsRule exactArgs(std::size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Expected<void> {
    if (args.size() == n) return {};
    return Error{"accepts " + std::to_string(n) + " arg(s), received " +
                 std::to_string(args.size())};
  };
}

ArgsRule noArgs() {
  return [](const Command& command, const std::vector<std::string>& args) -> Expected<void> {
    if (args.empty()) return {};
    return Error{"unknown command " + quoted(args[0]) + " for " + quoted(command.commandPath())};
  };
}

Command::Command(std::string use, std::string shortText)
    : use_(std::move(use)), shortText_(std::move(shortText)) {
  // name() reads use_, which the initialiser list has already filled: "login <token>" gives "help
  // for login".
  helpFlag_ = Flag::makeSwitch("help", &helpRequested_, "help for " + name());
  helpFlag_.shorthand = 'h';
}

// Takes ownership and returns the child, not this command, so a chained call adds to the child.
// The reference stays valid when more children are added, since the vector moves only the owning
// pointers.
Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  commands_.push_back(std::move(child));
  return *commands_.back();
}

Command& Command::addFlag(Flag flag) {
  // Growing the vector can move the flags, so pointers obtained from flags() or the find methods
  // must not be kept across this call.
  flags_.push_back(std::move(flag));
  return *this;
}

// Without a blank, find gives npos and substr returns the whole string.
std::string Command::name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::commandPath() const {
  return parent_ != nullptr ? parent_->commandPath() + " " + name() : name();
}

Command* Command::findCommand(std::string_view wanted) const {
  for (const auto& child : commands_) {
    if (child->name() == wanted) return child.get();
  }
  return nullptr;
}

// The list is rebuilt on each call and points into this command. Names should be unique: std::sort
// leaves equal names in no fixed order, and findFlag() takes the first match.
std::vector<const Flag*> Command::flags() const {
  std::vector<const Flag*> all;
  for (const Flag& flag : flags_) all.push_back(&flag);
  all.push_back(&helpFlag_);
  std::sort(all.begin(), all.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return all;
}

const Flag* Command::findFlag(std::string_view wanted) const {
  for (const Flag* flag : flags()) {
    if (flag->name == wanted) return flag;
  }
  return nullptr;
}

const Flag* Command::findShorthand(char shorthand) const {
  for (const Flag* flag : flags()) {
    // 0 marks a flag without a shorthand, so the first test keeps a zero character from matching
    // such flags.
    if (flag->shorthand != 0 && flag->shorthand == shorthand) return flag;
  }
  return nullptr;
}

// Calls hasAvailableSubcommands(), which calls back for each child, so the recursion ends at the
// leaves. A group whose subcommands are all hidden or empty is itself left out unless it has an
// action.
bool Command::availableForListing() const {
  return !hidden && (runnable() || hasAvailableSubcommands());
}

bool Command::hasAvailableSubcommands() const {
  return std::any_of(commands_.begin(), commands_.end(),
                     [](const auto& child) { return child->availableForListing(); });
}

std::string Command::useLine() const {
  std::string line = parent_ != nullptr ? parent_->commandPath() + " " + use_ : use_;
  // A use string that already places "[flags]" keeps it there; otherwise it goes at the end.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::usageText() const {
  std::string out = "Usage:";
  bool listsCommands = hasAvailableSubcommands();
  if (runnable()) out += "\n  " + useLine();
  if (listsCommands) {
    out += "\n  " + commandPath() + " [command]";
    std::vector<const Command*> listed;
    std::size_t padding = kMinNamePadding;
    for (const auto& child : commands_) {
      if (child->hidden) continue;
      // The width counts every visible child, even one that the next line leaves out of the list.
      padding = std::max(padding, child->name().size());
      if (child->availableForListing() || child->name() == "help") listed.push_back(child.get());
    }
    std::sort(listed.begin(), listed.end(),
              [](const Command* a, const Command* b) { return a->name() < b->name(); });
    out += "\n\nAvailable Commands:";
    for (const Command* child : listed) {
      out += "\n  " + rightPad(child->name(), padding) + " " + child->shortText();
    }
  }
  // The help option is in every list, so this section is never empty. Trimming drops the last line
  // feed, which leaves the spacing to the lines below.
  out += "\n\nFlags:\n" + trimTrailingSpace(flagUsages(flags()));
  if (listsCommands) {
    out +=
        "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::helpText() const {
  std::string description = trimTrailingSpace(longText.empty() ? shortText_ : longText);
  std::string out = description.empty() ? "" : description + "\n\n";
  if (runnable() || hasAvailableSubcommands()) out += usageText();
  return out;
}

std::string Command::suggestionsFor(std::string_view typed) const {
  std::string lowered = asciiLower(typed);
  std::string found;
  for (const auto& child : commands_) {
    // The help command is never suggested: it is a helper, not a command.
    if (!child->availableForListing() || child->name() == "help") continue;
    std::string candidate = asciiLower(child->name());
    // Either test is enough: "tunel" is one edit from "tunnel", while "tun" is three edits away
    // but a prefix. An empty word is a prefix of every name and so brings up all candidates.
    if (editDistance(lowered, candidate) <= 2 || candidate.starts_with(lowered)) {
      found += "\t" + child->name() + "\n";
    }
  }
  return found.empty() ? "" : "\n\nDid you mean this?\n" + found;
}

Selection findCommand(Command& root, const std::vector<std::string>& args) {
  Selection selection{&root, args};
  // Each round removes one word and goes one level down, so the loop ends. Only the command name
  // is erased; options written before it stay in rest and are later parsed by the command finally
  // selected. Which words are option values is judged anew with the flags of the current command.
  for (;;) {
    if (selection.command->disableFlagParsing) break;
    std::size_t index = firstPositional(*selection.command, selection.rest);
    if (index == std::string::npos) break;
    Command* next = selection.command->findCommand(selection.rest[index]);
    if (next == nullptr) break;
    selection.rest.erase(selection.rest.begin() + static_cast<std::ptrdiff_t>(index));
    selection.command = next;
  }
  return selection;
}

Expected<std::vector<std::string>> parseFlags(Command& command,
                                              const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // An empty word and a lone "-" are arguments, not options.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      // The "--" itself is dropped, and everything after it is kept even if it looks like an
      // option.
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (word.starts_with("--")) {
      std::string_view spec = std::string_view(word).substr(2);
      if (spec.empty() || spec[0] == '-' || spec[0] == '=') {
        return Error{"bad flag syntax: " + word};
      }
      std::size_t equals = spec.find('=');
      std::string_view name = spec.substr(0, equals);
      const Flag* flag = command.findFlag(name);
      if (flag == nullptr) return Error{"unknown flag: --" + std::string(name)};
      Expected<void> stored;
      // An "=" wins over the kind of the flag, so a switch can be given a value and "--name="
      // passes an empty one.
      if (equals != std::string_view::npos) {
        stored = setFlag(*flag, spec.substr(equals + 1));
      } else if (flag->kind == Flag::Kind::Switch) {
        stored = setFlag(*flag, "true");
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, so "--port -5" hands "-5" to the flag.
        // Advancing i keeps it from being read again.
        stored = setFlag(*flag, args[++i]);
      } else {
        return Error{"flag needs an argument: " + word};
      }
      if (!stored) return stored.error();
      continue;
    }
    // One or more shorthands: "-h", "-hv", "-p5", "-p=5", "-p 5".
    std::string_view shorthands = std::string_view(word).substr(1);
    // Letters are used up from the left until one takes a value. In "-hp5" the switch h removes
    // only itself, then p takes the remaining "5" and ends the loop.
    while (!shorthands.empty()) {
      char letter = shorthands[0];
      const Flag* flag = command.findShorthand(letter);
      if (flag == nullptr) {
        return Error{std::string("unknown shorthand flag: '") + letter + "' in -" +
                     std::string(shorthands)};
      }
      Expected<void> stored;
      // Tested before the switch case, so "-h=false" hands "false" to the switch instead of
      // reading "=" as the next letter.
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        stored = setFlag(*flag, shorthands.substr(2));
        shorthands = {};
      } else if (flag->kind == Flag::Kind::Switch) {
        stored = setFlag(*flag, "true");
        shorthands.remove_prefix(1);
      } else if (shorthands.size() > 1) {
        stored = setFlag(*flag, shorthands.substr(1));
        shorthands = {};
      } else if (i + 1 < args.size()) {
        stored = setFlag(*flag, args[++i]);
        shorthands = {};
      } else {
        return Error{std::string("flag needs an argument: '") + letter + "' in -" +
                     std::string(shorthands)};
      }
      if (!stored) return stored.error();
    }
  }
  return positional;
}

Expected<void> execute(Command& root, const std::vector<std::string>& args, Console& console) {
  Selection selection = findCommand(root, args);
  Command& command = *selection.command;

  // At the root, a first word that names no command is an error of its own,
  // reported before any option is looked at.
  if (&command == &root && root.hasAvailableSubcommands() && !command.disableFlagParsing) {
    // The selection stayed at the root, so a positional word found here matched no child in
    // findCommand().
    std::size_t index = firstPositional(root, selection.rest);
    if (index != std::string::npos) {
      const std::string& word = selection.rest[index];
      Error error{"unknown command " + quoted(word) + " for " + quoted(root.commandPath()) +
                  root.suggestionsFor(word)};
      console.err << "Error: " << error.message << "\n"
                  << "Run '" << root.commandPath() << " --help' for usage.\n";
      return error;
    }
  }

  auto report = [&](Error error) -> Expected<void> {
    console.err << "Error: " << error.message << "\n" << command.usageText() << "\n";
    return error;
  };

  // With flag parsing disabled the words go on unchanged, "--help" included, and the help branch
  // is skipped. Such a command must therefore have an action, since calling an empty std::function
  // throws.
  std::vector<std::string> positional = selection.rest;
  if (!command.disableFlagParsing) {
    auto parsed = parseFlags(command, selection.rest);
    if (!parsed) return report(parsed.error());
    positional = std::move(*parsed);
    // Checked after parsing, so an unknown option next to "-h" is still an error, but before the
    // argument rule, so help works when required arguments are absent.
    if (command.helpRequested() || !command.runnable()) {
      console.out << command.helpText();
      return {};
    }
  }
  if (command.argsRule) {
    auto accepted = command.argsRule(command, positional);
    if (!accepted) return report(accepted.error());
  }
  auto done = command.action(command, positional, console);
  if (!done && done.error().message.empty()) return done;  // told already
  if (!done) return report(done.error());
  return {};
}

}  // namespace brivvo::cmd
