#!/usr/bin/env bash
# The Debian packages of a built tree, made by cpack into a scratch
# directory: they must hold what they promise where Debian wants it, pass
# lintian without an error, and their programs, configuration and systemd
# unit must work from where the packages put them.
#
# Usage: package_test.sh BUILD_DIR SOURCE_DIR   (CPACK: the cpack to run)
set -euo pipefail

build=$1
source=$2
cpack=${CPACK:-cpack}

scratch=$(mktemp -d)
service_pid=""
cleanup() {
  if [[ -n "$service_pid" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The packages.
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack did not make the packages (is the tree built?)" >&2
  exit 1
fi
client=$(echo "$scratch"/out/brivvo_*_*.deb)
server=$(echo "$scratch"/out/brivvo-server_*_*.deb)
for deb in "$client" "$server"; do
  [[ -f $deb ]] || { echo "FAIL: no package $deb; cpack made: $(ls "$scratch/out")" >&2; exit 1; }
done

# Their control data.
for deb in "$client" "$server"; do
  name=$(basename "$deb")
  [[ $(dpkg-deb -f "$deb" Section) == net ]] || fail "$name: section is not net"
  # Dependencies come from the libraries the programs link.
  dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>=' || fail "$name: Depends lacks libc6: $(dpkg-deb -f "$deb" Depends)"
  # Every entry is root's, directories and programs 0755, other files 0644.
  dpkg-deb -c "$deb" | awk -v name="$name" '
    $2 != "root/root" { print name ": not owned by root: " $0; bad = 1 }
    /^d/ && $1 != "drwxr-xr-x" { print name ": directory mode: " $0; bad = 1 }
    /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x" { print name ": program mode: " $0; bad = 1 }
    /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--" { print name ": file mode: " $0; bad = 1 }
    END { exit bad }' >&2 || fail "$name: ownership or modes"
done
[[ $(dpkg-deb -f "$client" Package) == brivvo ]] || fail "the client's package is not named brivvo"
[[ $(dpkg-deb -f "$server" Package) == brivvo-server ]] || fail "the service's package is not named brivvo-server"
# The configuration is a conffile, so an upgrade keeps the administrator's edits.
mkdir "$scratch/control"
dpkg-deb -e "$server" "$scratch/control"
[[ $(cat "$scratch/control/conffiles" 2>/dev/null) == /etc/brivvo/server.toml ]] ||
  fail "brivvo-server: conffiles is not /etc/brivvo/server.toml"
for script in postinst prerm postrm; do
  if [[ ! -x $scratch/control/$script ]]; then
    fail "brivvo-server: no executable $script"
  elif ! sh -n "$scratch/control/$script"; then
    fail "brivvo-server: $script does not parse"
  fi
done

# What they hold, each package its own part.
root=$scratch/root
dpkg-deb -x "$client" "$root"
dpkg-deb -x "$server" "$root"
client_files=(
  usr/bin/brivvo
  usr/share/bash-completion/completions/brivvo
  usr/share/zsh/vendor-completions/_brivvo
  usr/share/fish/vendor_completions.d/brivvo.fish
  usr/share/man/man1/brivvo.1.gz
  usr/share/doc/brivvo/copyright
  usr/share/doc/brivvo/changelog.gz
)
server_files=(
  usr/bin/brivvo-server
  usr/share/man/man8/brivvo-server.8.gz
  usr/lib/systemd/system/brivvo-server.service
  usr/lib/sysusers.d/brivvo-server.conf
  etc/brivvo/server.toml
  usr/share/doc/brivvo-server/copyright
  usr/share/doc/brivvo-server/changelog.gz
)
for file in "${client_files[@]}" "${server_files[@]}"; do
  [[ -s $root/$file ]] || fail "missing or empty: /$file"
done
client_list=$(dpkg-deb -c "$client")
server_list=$(dpkg-deb -c "$server")
grep -q 'brivvo-server' <<<"$client_list" && fail "the client's package holds service files"
grep -qE 'usr/bin/brivvo$|completions' <<<"$server_list" && fail "the service's package holds client files"
for program in usr/bin/brivvo usr/bin/brivvo-server; do
  sections=$(readelf -S "$root/$program") || fail "/$program is not an ELF file"
  grep -q '\.symtab' <<<"$sections" && fail "/$program is not stripped"
done
cmp -s "$root/etc/brivvo/server.toml" "$source/packaging/server.toml" ||
  fail "/etc/brivvo/server.toml is not packaging/server.toml"

# The completions and man pages were made from the programs.
bash -n "$root/usr/share/bash-completion/completions/brivvo" || fail "the bash completion does not parse"
[[ $(head -1 "$root/usr/share/zsh/vendor-completions/_brivvo") == "#compdef brivvo" ]] ||
  fail "the zsh completion does not start with #compdef brivvo"
grep -q 'complete' "$root/usr/share/fish/vendor_completions.d/brivvo.fish" ||
  fail "the fish completion completes nothing"
page=$(zcat "$root/usr/share/man/man1/brivvo.1.gz")
for command in tunnel login register; do
  grep -q "^\.SS \"brivvo $command\"" <<<"$page" || fail "brivvo(1) lacks the help of brivvo $command"
done
# --reconnect is only in the help of brivvo tunnel.
grep -q 'reconnect' <<<"$page" || fail "brivvo(1) lacks the options of brivvo tunnel"
page=$(zcat "$root/usr/share/man/man8/brivvo-server.8.gz")
grep -q '^\.TH BRIVVO-SERVER "8"' <<<"$page" || fail "brivvo-server.8 is not in section 8"
grep -q 'max\\-tunnels\\-per\\-key' <<<"$page" || fail "brivvo-server(8) lacks the options"
for gz in usr/share/man/man1/brivvo.1.gz usr/share/man/man8/brivvo-server.8.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$root/$gz" 2>&1 >/dev/null) ||
    fail "/$gz does not format"
  [[ -z $warnings ]] || fail "/$gz: $warnings"
done

# lintian: no error in either package.
lintian --tag-display-limit 0 "$client" "$server" >"$scratch/lintian.log" 2>&1 || true
grep -v '^running with root privileges' "$scratch/lintian.log" >&2 || true
if grep -q '^E:' "$scratch/lintian.log"; then fail "lintian reports errors"; fi

# The programs run from the packages with what their Depends brings.
out=$("$root/usr/bin/brivvo" --help) || fail "brivvo --help exited with $?"
grep -q '^Usage:' <<<"$out" || fail "brivvo --help printed no usage: $out"
out=$("$root/usr/bin/brivvo-server" --help) || fail "brivvo-server --help exited with $?"
grep -q '^Usage: brivvo-server' <<<"$out" || fail "brivvo-server --help printed no usage: $out"

# The packaged configuration starts the packaged service: every key in it is
# one the service knows.
mkfifo "$scratch/service.out"
"$root/usr/bin/brivvo-server" --config "$root/etc/brivvo/server.toml" \
  --listen 127.0.0.1:0 --domain example.test >"$scratch/service.out" 2>"$scratch/service.err" &
service_pid=$!
first=""
read -r -t 20 first <"$scratch/service.out" || true
[[ $first == "brivvo-server listening on 127.0.0.1:"* ]] ||
  fail "brivvo-server did not start with the packaged configuration: ${first:-$(cat "$scratch/service.err")}"
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
service_pid=""

# The unit: systemd-analyze verify checks that the programs it starts exist,
# so it reads a copy pointing into the extracted tree, and finds the man page
# its Documentation= names there.
mkdir "$scratch/unit"
sed -e "s|/usr/bin/brivvo-server|$root/usr/bin/brivvo-server|" \
  -e "s|/etc/brivvo/server.toml|$root/etc/brivvo/server.toml|" \
  "$root/usr/lib/systemd/system/brivvo-server.service" >"$scratch/unit/brivvo-server.service"
grep -q "^ExecStart=$root/usr/bin/brivvo-server --config $root/etc/brivvo/server.toml --state-dir /var/lib/brivvo-server\$" \
  "$scratch/unit/brivvo-server.service" || fail "the unit's ExecStart is not /usr/bin/brivvo-server --config /etc/brivvo/server.toml --state-dir /var/lib/brivvo-server"
if ! verify=$(MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/unit/brivvo-server.service" 2>&1); then
  fail "systemd-analyze verify: $verify"
elif grep -q 'brivvo' <<<"$verify"; then
  fail "systemd-analyze verify: $verify"
fi
# Its hardening stays where it is (exposure 1.6 of 10 when written).
systemd-analyze security --offline=yes --threshold=20 "$scratch/unit/brivvo-server.service" \
  >"$scratch/security.log" 2>&1 || {
  grep -E 'Overall|✗' "$scratch/security.log" >&2 || true
  fail "systemd-analyze security: the unit's exposure rose above 2.0"
}

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package_test: $(basename "$client") and $(basename "$server") are fine"
