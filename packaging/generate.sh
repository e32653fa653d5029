#!/bin/sh
# Files the packages carry that come from the built programs themselves:
#
#   generate.sh completion BRIVVO SHELL OUT
#       the shell completion script `brivvo completion SHELL` prints
#   generate.sh man PROGRAM SECTION VERSION SUMMARY INCLUDE OUT.gz [COMMAND...]
#       a man page made by help2man from PROGRAM --help, with the sections of
#       INCLUDE and, for each COMMAND, the help of `PROGRAM COMMAND --help`
#   generate.sh gzip IN OUT.gz
#       IN compressed as Debian wants it (best, without name or timestamp)
#
# Each writes OUT through a temporary file, so a failed run leaves no
# half-written output for the next build to take as up to date. help2man is
# $HELP2MAN when set.
set -eu

tmp=""
trap 'if [ -n "$tmp" ]; then rm -f "$tmp" "$tmp.page" "$tmp.include"; fi' EXIT

# roff: a backslash printed as is; a line must not start with a control
# character.
escape() {
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
}

# One command's help (Cobra style: a summary, "Usage:", "Available Commands:",
# "Flags:", closing remarks) as a subsection of the man page.
command_section() {
  program=$1
  command=$2
  help=$("$program" "$command" --help) || {
    echo "$0: $program $command --help failed" >&2
    exit 1
  }
  printf '.SS "%s %s"\n' "$(basename "$program")" "$command"
  printf '%s\n' "$help" | escape | awk '
    function option(text) { gsub(/-/, "\\-", text); return text }
    # A block heading is printed with its first entry, so that a block left
    # empty (only --help, which every command has) disappears.
    function entry(term, text) {
      if (pending != "") { printf ".PP\n\\fB%s\\fR\n", pending; pending = "" }
      printf ".TP\n%s\n%s\n", term, text
      prose = 0
    }
    /^(Usage|Aliases|Examples|Available Commands|Flags|Global Flags):$/ {
      block = $0
      pending = block == "Usage:" ? "" : block
      next
    }
    /^$/ { block = ""; pending = ""; prose = 0; next }
    block == "Usage:" {
      sub(/^ +/, "")
      printf ".PP\nUsage: \\fB%s\\fR\n", $0
      next
    }
    block ~ /Flags:$/ {
      # "  -h, --help   help for tunnel", "      --port int   Local port to expose"
      if ($0 ~ /--help/) next
      line = $0
      sub(/^ +/, "", line)
      split(line, parts, /   +/)
      name = parts[1]
      text = substr(line, length(name) + 1)
      sub(/^ +/, "", text)
      n = split(name, words, " ")
      term = ""
      for (i = 1; i <= n; i++) {
        if (words[i] ~ /^-/) term = term (term == "" ? "" : " ") "\\fB" option(words[i]) "\\fR"
        else term = term " \\fI" words[i] "\\fR"
      }
      entry(term, text)
      next
    }
    block == "Available Commands:" {
      line = $0
      sub(/^ +/, "", line)
      name = line
      sub(/ .*/, "", name)
      text = substr(line, length(name) + 1)
      sub(/^ +/, "", text)
      entry("\\fB" name "\\fR", text)
      next
    }
    {
      sub(/^[ \t]+/, "")
      if (!prose) print ".PP"
      prose = 1
      print
    }
  '
}

case "${1:-}" in
  completion)
    [ $# -eq 4 ] || { echo "usage: $0 completion BRIVVO SHELL OUT" >&2; exit 2; }
    tmp=$(mktemp "$4.XXXXXX")
    "$2" completion "$3" >"$tmp"
    # An empty script means the client printed nothing useful.
    [ -s "$tmp" ] || { echo "$0: brivvo completion $3 printed nothing" >&2; exit 1; }
    chmod 0644 "$tmp"
    mv "$tmp" "$4"
    ;;
  man)
    [ $# -ge 7 ] || {
      echo "usage: $0 man PROGRAM SECTION VERSION SUMMARY INCLUDE OUT.gz [COMMAND...]" >&2
      exit 2
    }
    program=$2 section=$3 version=$4 summary=$5 include=$6 out=$7
    shift 7
    tmp=$(mktemp "$out.XXXXXX")
    cat "$include" >"$tmp.include"
    if [ $# -gt 0 ]; then
      printf '\n[COMMANDS]\n' >>"$tmp.include"
      for command in "$@"; do
        command_section "$program" "$command" >>"$tmp.include"
      done
    fi
    "${HELP2MAN:-help2man}" --no-info --section="$section" --version-string="$version" \
      --name="$summary" --include="$tmp.include" --output="$tmp.page" "$program"
    gzip -9n <"$tmp.page" >"$tmp"
    chmod 0644 "$tmp"
    mv "$tmp" "$out"
    ;;
  gzip)
    [ $# -eq 3 ] || { echo "usage: $0 gzip IN OUT.gz" >&2; exit 2; }
    tmp=$(mktemp "$3.XXXXXX")
    gzip -9n <"$2" >"$tmp"
    chmod 0644 "$tmp"
    mv "$tmp" "$3"
    ;;
  *)
    echo "usage: $0 completion|man|gzip ..." >&2
    exit 2
    ;;
esac
