// Shell completion scripts. Each one asks the program itself, through the
// hidden "__complete" command, for the candidates of the word under the
// cursor: the words typed so far are passed as arguments, the last being the
// (possibly empty) word being completed. The answer is one "name\tdescription"
// line per candidate and a final ":<directive>" line, which the scripts skip.

#include <cctype>

#include "cmd/command.h"

namespace brivvo::cmd {

namespace {

// A shell function name derived from the program name.
std::string functionName(const std::string& program) {
  // Characters a shell function name may not take become underscores: "my-app" gives
  // "__my_app_complete".
  std::string name = "__" + program;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_complete";
}

std::string substitute(std::string text, const std::string& program) {
  const std::string function = functionName(program);
  for (auto [from, to] : {std::pair<std::string, std::string>{"@FUNCTION@", function},
                          std::pair<std::string, std::string>{"@PROGRAM@", program}}) {
    // The search resumes behind the inserted text, so a program name that itself contains the
    // placeholder cannot make this loop endless.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

}  // namespace

// Runs the program as it was typed, so a path works too. For "brivvo tunnel st", COMP_CWORD is 2
// and the slice passes "tunnel" and "st". Bash does not filter COMPREPLY, so the answer itself
// must hold only fitting names.
std::string bashCompletionScript(const std::string& program) {
  // The raw literal ends at the first closing parenthesis followed directly by a double quote, so
  // no script text may contain that pair.
  return substitute(R"(# bash completion for @PROGRAM@
@FUNCTION@() {
    local answer line
    local -a candidates=()
    # Words after the program name, up to and including the one being completed.
    answer=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null) || return 0
    while IFS= read -r line; do
        [[ -z $line || $line == :* ]] && continue
        candidates+=("${line%%$'\t'*}")
    done <<< "$answer"
    COMPREPLY=("${candidates[@]}")
}
complete -F @FUNCTION@ @PROGRAM@
)",
                    program);
}

// zsh arrays start at 1, so the words from 2 to CURRENT leave out the program; the (@) flag inside
// quotes keeps an empty last word. The closing test serves two ways of loading: run as an
// autoloaded function named after the program with a leading underscore, the script completes at
// once, and when sourced it registers itself with compdef.
std::string zshCompletionScript(const std::string& program) {
  return substitute(R"(#compdef @PROGRAM@
# zsh completion for @PROGRAM@
@FUNCTION@() {
    local line
    local -a candidates
    for line in "${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}"; do
        [[ -z $line || $line == :* ]] && continue
        # _describe wants "name:description"; a colon in the name is escaped.
        local name=${line%%$'\t'*}
        local description=${line#*$'\t'}
        [[ $description == $line ]] && description=""
        candidates+=("${name//:/\\:}:${description}")
    done
    _describe -t commands '@PROGRAM@' candidates
}
if [[ $funcstack[1] == _@PROGRAM@ ]]; then
    @FUNCTION@ "$@"
else
    compdef @FUNCTION@ @PROGRAM@
fi
)",
                    program);
}

// "commandline -opc" gives the words before the cursor, the program first, hence the erase;
// "commandline -ct" adds the one being typed. Lines pass through with their tabs because fish
// itself splits name from description there. The -f option turns off file names.
std::string fishCompletionScript(const std::string& program) {
  return substitute(R"(# fish completion for @PROGRAM@
function @FUNCTION@
    set -l words (commandline -opc)
    set -e words[1]
    @PROGRAM@ __complete $words (commandline -ct) 2>/dev/null | string match -v -r '^:'
end
complete -c @PROGRAM@ -f -a '(@FUNCTION@)'
)",
                    program);
}

// An empty word under the cursor has no syntax element, so it is appended by hand to keep the last
// argument the one being completed. CompletionResult rejects an empty tooltip, which is why a
// candidate without a description uses its name.
std::string powershellCompletionScript(const std::string& program) {
  return substitute(R"(# powershell completion for @PROGRAM@
Register-ArgumentCompleter -Native -CommandName '@PROGRAM@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $cursorPosition })
    $words = @($elements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') {
        # Older PowerShell drops an empty argument unless it is written as "".
        $legacy = $PSVersionTable.PSVersion -lt [version]'7.3' -or $PSNativeCommandArgumentPassing -eq 'Legacy'
        $words += if ($legacy) { '""' } else { '' }
    }
    $program = $commandAst.CommandElements[0].ToString()
    & $program __complete @words 2>$null | Where-Object { $_ -and $_ -notlike ':*' } | ForEach-Object {
        $name, $description = $_ -split "`t", 2
        if (-not $description) { $description = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $description)
    }
}
)",
                    program);
}

}  // namespace brivvo::cmd
