// The commands every program of this parser gets: help, completion and the
// hidden answerers that the completion scripts call back into.

#include <algorithm>
#include <ostream>

#include "cmd/command.h"

namespace brivvo::cmd {

namespace {

// Directive line closing every completion answer: the shell offers exactly
// the listed candidates and never falls back to file names.
constexpr const char* kNoFileCompletion = ":4\n";

// This name is both how the command is registered and the text makeShellCommand searches for in
// the generated scripts, so a rename has to reach those scripts too.
constexpr const char* kCompleteCommand = "__complete";
constexpr const char* kCompleteNoDescCommand = "__completeNoDesc";

// One answer line: the name, then a tab and the description when descriptions are wanted and there
// is one. An empty description leaves no trailing tab.
std::string candidate(const std::string& name, const std::string& description, bool descriptions) {
  return descriptions && !description.empty() ? name + "\t" + description + "\n" : name + "\n";
}

// Children of the command whose names start with the prefix, one candidate line each; an empty
// prefix matches them all.
std::string listSubcommands(const Command& command, std::string_view prefix, bool descriptions) {
  std::vector<const Command*> listed;
  for (const auto& child : command.commands()) {
    // "help" is let in by name, whatever availableForListing() says of it.
    if ((child->availableForListing() || child->name() == "help") &&
        child->name().starts_with(prefix)) {
      listed.push_back(child.get());
    }
  }
  // Sorting by name makes the answer independent of the order in which the commands were added.
  // The pointers are borrowed from the command's children.
  std::sort(listed.begin(), listed.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  std::string out;
  for (const Command* child : listed)
    out += candidate(child->name(), child->shortText(), descriptions);
  return out;
}

// True when the last word is an option that still waits for its value.
bool expectsValue(const Command& command, const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string& last = words.back();
  const Flag* flag = nullptr;
  // A word such as "--port=3000" carries its value already, so the '=' rules it out. A bare "--"
  // is too short for this test, and the shorthand test below excludes it as well.
  if (last.size() > 2 && last.starts_with("--") && last.find('=') == std::string::npos) {
    flag = command.findFlag(std::string_view(last).substr(2));
  } else if (last.size() == 2 && last[0] == '-' && last[1] != '-') {
    flag = command.findShorthand(last[1]);
  }
  // A switch is complete without a value, and an unknown option leaves the pointer null; both
  // count as not waiting.
  return flag != nullptr && flag->kind != Flag::Kind::Switch;
}

std::unique_ptr<Command> makeCompleteCommand(const char* name, bool descriptions) {
  auto command = std::make_unique<Command>(std::string(name) + " [command-line]",
                                           "Request shell completion choices");
  command->hidden = true;
  // The arguments are the command line being completed, so a word like "--po" must reach the
  // action as typed and not be read as an option of this command.
  command->disableFlagParsing = true;
  command->action = [descriptions](Command& self, const std::vector<std::string>& args,
                                   Console& console) -> Expected<void> {
    // The action receives the answering command itself, while the words are to be resolved from
    // the top of the tree.
    Command* root = &self;
    while (root->parent() != nullptr) root = root->parent();
    console.out << completionAnswer(*root, args, descriptions);
    return {};
  };
  return command;
}

// One row of the table in addDefaultCommands. The howToLoad text holds the placeholder PROGRAM,
// which that function replaces once the command is built.
struct Shell {
  const char* name;
  std::string (*script)(const std::string& program);
  const char* howToLoad;
};

std::unique_ptr<Command> makeShellCommand(const Shell& shell, const std::string& program) {
  auto command = std::make_unique<Command>(
      shell.name, std::string("Generate the autocompletion script for ") + shell.name);
  command->longText = std::string("Generate the autocompletion script for ") + program +
                      " for the " + shell.name + " shell.\n\n" + shell.howToLoad;
  command->argsRule = noArgs();
  // The flag keeps a raw pointer to this bool, and the action shares its ownership, so the target
  // outlives this function for as long as the action exists. The action reads it when run, after
  // parsing may have set it.
  auto noDescriptions = std::make_shared<bool>(false);
  command->addFlag(
      Flag::makeSwitch("no-descriptions", noDescriptions.get(), "disable completion descriptions"));
  // The shell is captured by value because the reference refers to a loop variable of the caller,
  // which is gone by the time the action runs.
  command->action = [shell, program, noDescriptions](Command&, const std::vector<std::string>&,
                                                     Console& console) -> Expected<void> {
    std::string script = shell.script(program);
    if (*noDescriptions) {
      // The scripts ask with descriptions; this variant asks without.
      std::string from = std::string(" ") + kCompleteCommand + " ";
      // The space on either side restricts the match to the whole word: " __complete " becomes "
      // __completeNoDesc ", while a longer identifier starting with __complete stays as it is.
      std::string to = std::string(" ") + kCompleteNoDescCommand + " ";
      for (std::size_t at = script.find(from); at != std::string::npos;
           at = script.find(from, at + to.size())) {
        script.replace(at, from.size(), to);
      }
    }
    console.out << script;
    return {};
  };
  return command;
}

}  // namespace

// The last word is the one being typed and the words before it select the command. For "tunnel
// --po", "tunnel" selects the command and "--po" is matched against its flags, giving "--port", a
// tab, its help text and then the closing ":4" line. No words at all act like one empty word.
std::string completionAnswer(Command& root, std::vector<std::string> words, bool descriptions) {
  std::string toComplete;
  if (!words.empty()) {
    toComplete = words.back();
    words.pop_back();
  }
  Selection selection = findCommand(root, words);
  const Command& command = *selection.command;
  std::string out;
  // This test comes first because the word after a waiting option is its value, even when it
  // starts with '-'. Only the directive line is then returned.
  if (expectsValue(command, selection.rest)) {
    // An option value: nothing sensible to offer.
  } else if (toComplete.starts_with("-")) {
    // Once '=' has been typed the option name is finished and a value is being written, so no
    // names are offered.
    if (toComplete.find('=') == std::string::npos) {
      for (const Flag* flag : command.flags()) {
        std::string longName = "--" + flag->name;
        // A lone "-" matches both forms of a flag, while "--" matches long names only. A shorthand
        // of 0 means the flag has none.
        if (longName.starts_with(toComplete)) out += candidate(longName, flag->help, descriptions);
        std::string shortName = flag->shorthand != 0 ? std::string("-") + flag->shorthand : "";
        if (!shortName.empty() && shortName.starts_with(toComplete)) {
          out += candidate(shortName, flag->help, descriptions);
        }
      }
    }
  } else if (command.name() == "help" && command.parent() == &root) {
    // "help <command path>": complete the path.
    std::vector<std::string> path;
    // The words after "help" name another command, so they are resolved again from the root. For
    // "help completion b" the path is "completion", and its child "bash" is offered.
    for (const auto& word : selection.rest) {
      if (!word.starts_with("-")) path.push_back(word);
    }
    Selection target = findCommand(root, path);
    // Leftover words mean that part of the path names no command, so nothing is listed.
    if (target.rest.empty()) out += listSubcommands(*target.command, toComplete, descriptions);
  } else {
    // A word that is not an option and was not consumed as a command name is already an argument,
    // so a subcommand can no longer follow. Options alone do not prevent the listing.
    bool positionalSeen =
        std::any_of(selection.rest.begin(), selection.rest.end(),
                    [](const std::string& word) { return !word.starts_with("-"); });
    if (!positionalSeen) out += listSubcommands(command, toComplete, descriptions);
  }
  return out + kNoFileCompletion;
}

// Each command is built in full and then moved into its parent, which owns it from there on.
void addDefaultCommands(Command& root) {
  const std::string program = root.name();

  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->longText = "Help provides help for any command in the application.\nSimply type " +
                   program + " help [path to command] for full details.";
  help->action = [](Command& self, const std::vector<std::string>& args,
                    Console& console) -> Expected<void> {
    // This relies on help being attached to a parent, as it is below; a detached help command
    // would dereference null here.
    Command& top = *self.parent();
    Selection target = findCommand(top, args);
    // Words that findCommand could not resolve make the topic unknown, except those starting with
    // '-', which are ignored.
    bool unknown = std::any_of(target.rest.begin(), target.rest.end(),
                               [](const std::string& word) { return !word.starts_with("-"); });
    if (unknown) {
      std::string topics;
      // The message repeats the whole request, not just the unresolved part: "help tunnel foo"
      // reports [`tunnel` `foo`]. The action still returns success.
      for (const auto& word : args) topics += (topics.empty() ? "`" : " `") + word + "`";
      console.out << "Unknown help topic [" << topics << "]\n" << top.usageText();
      return {};
    }
    console.out << target.command->helpText();
    return {};
  };
  root.addCommand(std::move(help));

  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  completion->longText = "Generate the autocompletion script for " + program +
                         " for the specified shell.\n"
                         "See each sub-command's help for details on how to use the generated "
                         "script.";
  static const Shell kShells[] = {
      {"bash", bashCompletionScript,
       "To load completions in the current shell session:\n\n"
       "\tsource <(PROGRAM completion bash)\n\n"
       "To load them for every new session, write the script to\n"
       "/etc/bash_completion.d/PROGRAM (or ~/.local/share/bash-completion/completions/PROGRAM)."},
      {"fish", fishCompletionScript,
       "To load completions in the current shell session:\n\n"
       "\tPROGRAM completion fish | source\n\n"
       "To load them for every new session, write the script to\n"
       "~/.config/fish/completions/PROGRAM.fish."},
      {"powershell", powershellCompletionScript,
       "To load completions in the current shell session:\n\n"
       "\tPROGRAM completion powershell | Out-String | Invoke-Expression\n\n"
       "To load them for every new session, add the output of the above command\n"
       "to your PowerShell profile."},
      {"zsh", zshCompletionScript,
       "To load completions in the current shell session (compinit must have run):\n\n"
       "\tsource <(PROGRAM completion zsh)\n\n"
       "To load them for every new session, write the script to a file named _PROGRAM\n"
       "in a directory of your $fpath."},
  };
  for (const Shell& shell : kShells) {
    Shell named = shell;
    auto command = makeShellCommand(named, program);
    std::string& text = command->longText;
    // The search resumes after the inserted name, so a program name that itself contains PROGRAM
    // cannot make the loop run forever. The 7 below is the length of the placeholder.
    for (std::size_t at = text.find("PROGRAM"); at != std::string::npos;
         at = text.find("PROGRAM", at + program.size())) {
      text.replace(at, 7, program);
    }
    completion->addCommand(std::move(command));
  }
  root.addCommand(std::move(completion));

  // The two answerers differ only in whether candidates carry descriptions.
  root.addCommand(makeCompleteCommand(kCompleteCommand, true));
  root.addCommand(makeCompleteCommand(kCompleteNoDescCommand, false));
}

}  // namespace brivvo::cmd
