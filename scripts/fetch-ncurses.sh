#!/bin/sh
# fetch-ncurses.sh CACHE_DIR
#
# Puts ncurses_6.4.orig.tar.gz (upstream ncurses 6.4, patch 20221231) into
# CACHE_DIR, fetched once through apt from Debian's source package. apt gets
# our own sources file and lists folder, so the machine's apt configuration
# and package lists are left as they are. The tarball is used only after its
# SHA-256 matches.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 CACHE_DIR" >&2
    exit 2
fi

TARBALL=ncurses_6.4.orig.tar.gz
SHA256=6931283d9ac87c5073f30b6290c4c75f21632bb4fc3603ac8100812bed248159

here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
cache=$(cd "$1" && pwd)

verify() {
    echo "$SHA256  $cache/$TARBALL" | sha256sum -c --status -
}

if [ -f "$cache/$TARBALL" ]; then
    if verify; then
        exit 0
    fi
    echo "fetch-ncurses: $cache/$TARBALL has the wrong SHA-256; fetching it again" >&2
    rm -f "$cache/$TARBALL"
fi

mkdir -p "$cache/lists/partial"
# Also keep apt's own state (the package cache and status of our lists) out
# of the machine's folders.
mkdir -p "$cache/apt-cache/archives/partial"
set -- \
    -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$here/apt" \
    -o Dir::State::Lists="$cache/lists" \
    -o Dir::Cache="$cache/apt-cache" \
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
# As root, apt would hand the download to its _apt user, who cannot write
# into a build folder; download as root instead of warning about it.
if [ "$(id -u)" -eq 0 ]; then
    set -- "$@" -o APT::Sandbox::User=root
fi

apt-get -q "$@" update
(cd "$cache" && apt-get -q "$@" source --download-only ncurses)

if [ ! -f "$cache/$TARBALL" ]; then
    echo "fetch-ncurses: apt-get source did not produce $cache/$TARBALL" >&2
    exit 1
fi
if ! verify; then
    echo "fetch-ncurses: SHA-256 mismatch for $cache/$TARBALL" >&2
    echo "fetch-ncurses: expected $SHA256" >&2
    echo "fetch-ncurses: got      $(sha256sum "$cache/$TARBALL" | cut -d' ' -f1)" >&2
    rm -f "$cache/$TARBALL"
    exit 1
fi
