#!/bin/bash
# fetch-ncurses.sh as a new machine meets it: the mirrors it takes from the
# machine's apt configuration, a tarball put in place by hand, and the
# advice it gives when neither works. Nothing leaves the temporary folder:
# apt reads a configuration of the test's own, and no mirror is reached
# (every download goes to a proxy on a closed local port).
set -u
script="$1"
tarball_source="${2:-}"  # a good tarball, when the build has one; else that case is skipped
work=$(mktemp -d "${TMPDIR:-/tmp}/fetch-ncurses-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/etc/sources.list.d" "$work/lists"
cat >"$work/etc/sources.list" <<'LIST'
# a comment
deb [arch=amd64 signed-by=/k.gpg] http://ftp.example.org/debian/ bookworm main
deb http://security.example.org/debian-security bookworm-security main
deb http://other.example.org/pool trixie main   # not a Debian archive path, not our suite
LIST
cat >"$work/etc/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
URIs: http://mirror.example.net/debian http://ftp.example.org/debian
Suites: bookworm bookworm-updates
Components: main

Types: deb
URIs: http://disabled.example.net/debian
Suites: bookworm
Enabled: no

Types: deb
URIs: https://deb.nodesource.example/node_20.x
Suites: nodistro
SOURCES
touch "$work/etc/sources.list.d/ignored.txt"
cat >"$work/apt.conf" <<CONF
Dir::Etc "$work/etc/";
Dir::State::lists "$work/lists/";
Acquire::Retries "0";
CONF
export APT_CONFIG="$work/apt.conf"

expected="http://chosen.example.org/debian
http://ftp.example.org/debian
http://mirror.example.net/debian"
got=$(TYXOS_DEBIAN_MIRROR=http://chosen.example.org/debian/ sh "$script" --mirrors)
[ "$got" = "$expected" ] || fail "mirrors: got [$got], expected [$expected]"

# No mirror answers: the advice names the hand-placed path.
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9
export TYXOS_DOWNLOADS="$work/downloads"
out=$(sh "$script" "$work/cache" 2>&1)
status=$?
[ $status -eq 1 ] || fail "unreachable mirrors: status $status"
for text in "no Debian mirror answered" "$work/downloads/ncurses_6.4.orig.tar.gz" \
            "tried: http://ftp.example.org/debian http://mirror.example.net/debian"; do
    case "$out" in *"$text"*) ;; *) fail "unreachable mirrors: no [$text] in: $out" ;; esac
done

# A hand-placed tarball with the wrong bytes is refused, a good one used.
mkdir -p "$work/downloads"
echo "not ncurses" >"$work/downloads/ncurses_6.4.orig.tar.gz"
out=$(sh "$script" "$work/cache2" 2>&1)
case "$out" in *"has the wrong SHA-256"*) ;; *) fail "bad hand-placed tarball not refused: $out" ;; esac
if [ -n "$tarball_source" ] && [ -f "$tarball_source" ]; then
    cp "$tarball_source" "$work/downloads/ncurses_6.4.orig.tar.gz"
    out=$(sh "$script" "$work/cache3" 2>&1) || fail "good hand-placed tarball: $out"
    cmp -s "$tarball_source" "$work/cache3/ncurses_6.4.orig.tar.gz" || fail "hand-placed tarball not copied"
else
    echo "skipping the good hand-placed tarball: the build has none"
fi

if [ $failures -eq 0 ]; then echo "fetch-ncurses: all cases passed"; fi
exit $((failures > 0))
