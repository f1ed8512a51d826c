#!/bin/sh
# fetch-ncurses.sh CACHE_DIR
# fetch-ncurses.sh --mirrors
#
# Puts ncurses_6.4.orig.tar.gz (upstream ncurses 6.4, patch 20221231) into
# CACHE_DIR. The tarball is taken, in this order, from:
#   1. CACHE_DIR itself (an earlier fetch);
#   2. downloads/ncurses_6.4.orig.tar.gz at the top of the clone (or in
#      TYXOS_DOWNLOADS), put there by hand on a machine that reaches no
#      Debian mirror;
#   3. Debian's source package, through apt, from each Debian mirror that the
#      machine's own apt configuration names (or TYXOS_DEBIAN_MIRROR).
# apt gets a sources file of ours, and lists and cache folders of ours, so
# the machine's package lists are left as they are. The tarball is used only
# after its SHA-256 matches. --mirrors prints the mirrors step 3 would try.
set -eu

TARBALL=ncurses_6.4.orig.tar.gz
SHA256=6931283d9ac87c5073f30b6290c4c75f21632bb4fc3603ac8100812bed248159
SUITE=bookworm
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg

here=$(cd "$(dirname "$0")" && pwd)
HAND_PLACED="${TYXOS_DOWNLOADS:-$(cd "$here/.." && pwd)/downloads}/$TARBALL"

# The Debian archives in the machine's apt sources: the URIs of entries
# that carry the suite we need, or whose path is the archive's usual
# ".../debian". One-line (.list) and deb822 (.sources) files alike.
machine_mirrors() {
    list=
    parts=
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d 2>/dev/null)" || true
    files=
    [ -n "$list" ] && [ -f "$list" ] && files="$list"
    if [ -n "$parts" ] && [ -d "$parts" ]; then
        for f in "$parts"*.list "$parts"*.sources; do
            [ -f "$f" ] && files="$files $f"
        done
    fi
    [ -z "$files" ] && return 0
    # shellcheck disable=SC2086
    for f in $files; do
        case "$f" in
        *.sources)
            awk -v suite="$SUITE" '
                function flush() {
                    if (uris != "" && enabled != "no" && (types ~ /(^| )deb(-src)?( |$)/))
                        print uris "\t" suites
                    uris = ""; suites = ""; types = ""; enabled = ""
                }
                /^[ \t]*#/ { next }
                /^[ \t]*$/ { flush(); next }
                tolower($1) == "uris:" { $1 = ""; uris = $0 }
                tolower($1) == "suites:" { $1 = ""; suites = $0 }
                tolower($1) == "types:" { $1 = ""; types = $0 }
                tolower($1) == "enabled:" { enabled = tolower($2) }
                END { flush() }' "$f"
            ;;
        *)
            awk '
                { sub(/#.*/, "") }
                $1 == "deb" || $1 == "deb-src" {
                    i = 2
                    if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                    print $i "\t" $(i + 1)
                }' "$f"
            ;;
        esac
    done | while IFS="$(printf '\t')" read -r uris suites; do
        for uri in $uris; do
            uri=${uri%/}
            case " $suites " in
            *" $SUITE "*) echo "$uri" ;;
            *) case "$uri" in */debian) echo "$uri" ;; esac ;;
            esac
        done
    done
}

# Every mirror to try, each once, in order.
all_mirrors() {
    {
        [ -n "${TYXOS_DEBIAN_MIRROR:-}" ] && echo "${TYXOS_DEBIAN_MIRROR%/}"
        machine_mirrors
    } | awk '!seen[$0]++'
}

if [ "${1:-}" = "--mirrors" ]; then
    all_mirrors
    exit 0
fi
if [ $# -ne 1 ]; then
    echo "usage: $0 CACHE_DIR | --mirrors" >&2
    exit 2
fi

mkdir -p "$1"
cache=$(cd "$1" && pwd)

verify() {
    echo "$SHA256  $1" | sha256sum -c --status -
}

if [ -f "$cache/$TARBALL" ]; then
    if verify "$cache/$TARBALL"; then
        exit 0
    fi
    echo "fetch-ncurses: $cache/$TARBALL has the wrong SHA-256; fetching it again" >&2
    rm -f "$cache/$TARBALL"
fi

if [ -f "$HAND_PLACED" ]; then
    if verify "$HAND_PLACED"; then
        cp "$HAND_PLACED" "$cache/$TARBALL"
        exit 0
    fi
    echo "fetch-ncurses: $HAND_PLACED has the wrong SHA-256 (expected $SHA256); ignoring it" >&2
fi

# apt's state (lists, package cache) stays in the cache, never the machine's.
mkdir -p "$cache/lists/partial" "$cache/apt-cache/archives/partial" "$cache/sources"
set -- \
    -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$cache/sources" \
    -o Dir::State::Lists="$cache/lists" \
    -o Dir::Cache="$cache/apt-cache" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
# As root, apt would hand the download to its _apt user, who cannot write
# into a build folder; download as root instead of warning about it.
if [ "$(id -u)" -eq 0 ]; then
    set -- "$@" -o APT::Sandbox::User=root
fi

reached=
tried=
for mirror in $(all_mirrors); do
    tried="$tried $mirror"
    rm -f "$cache/sources/"*.sources "$cache/lists/"*_Sources* 2>/dev/null || true
    cat >"$cache/sources/ncurses-src.sources" <<SOURCES
Types: deb-src
URIs: $mirror
Suites: $SUITE
Components: main
Signed-By: $KEYRING
SOURCES
    echo "fetch-ncurses: trying $mirror" >&2
    # Without --error-on=any, a mirror that cannot be reached is only a warning.
    if ! apt-get -q "$@" update --error-on=any; then
        continue
    fi
    reached="$reached $mirror"
    if (cd "$cache" && apt-get -q "$@" source --download-only ncurses) && [ -f "$cache/$TARBALL" ]; then
        if verify "$cache/$TARBALL"; then
            exit 0
        fi
        echo "fetch-ncurses: SHA-256 mismatch for $TARBALL from $mirror" >&2
        echo "fetch-ncurses: expected $SHA256" >&2
        echo "fetch-ncurses: got      $(sha256sum "$cache/$TARBALL" | cut -d' ' -f1)" >&2
        rm -f "$cache/$TARBALL"
    fi
done

echo "fetch-ncurses: could not get $TARBALL (tried:$tried)." >&2
if [ -z "$reached" ]; then
    cat >&2 <<ADVICE
fetch-ncurses: no Debian mirror answered from this machine. Put the tarball in by hand:
fetch-ncurses:   on any machine with Debian 12 sources: apt-get source --download-only ncurses
fetch-ncurses:   then copy $TARBALL (SHA-256 $SHA256) to
fetch-ncurses:   $HAND_PLACED
fetch-ncurses: and run the build again.
ADVICE
else
    cat >&2 <<ADVICE
fetch-ncurses: the mirror(s)$reached answered but gave no $SUITE source of ncurses 6.4.
fetch-ncurses: Name a Debian mirror that carries source packages for $SUITE and run the build again:
fetch-ncurses:   TYXOS_DEBIAN_MIRROR=http://MIRROR/debian bash scripts/test.sh
fetch-ncurses: or put $TARBALL (SHA-256 $SHA256) by hand at
fetch-ncurses:   $HAND_PLACED
ADVICE
fi
exit 1
