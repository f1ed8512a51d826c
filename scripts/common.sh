# Shared by boot.sh and test.sh: install what is missing, then build.
# Sourced, not run.

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TYXOS_BUILD:-$TOP/build}

# A build folder left by a run as another user (usually root) cannot be
# rebuilt: ninja would fail deep inside, removing the root image's folders.
# Say so before anything else.
check_build_owner() {
    [ -e "$BUILD" ] || return 0
    [ "$(id -u)" -eq 0 ] && return 0
    local foreign
    foreign=$(find "$BUILD" -maxdepth 4 ! -user "$(id -u)" -print -quit 2>/dev/null)
    [ -z "$foreign" ] && return 0
    local owner
    owner=$(stat -c %U "$foreign" 2>/dev/null || echo "another user")
    echo "$BUILD belongs to $owner, not to you ($(id -un)): $foreign was made by an earlier run as $owner."
    echo "Either run this command as $owner again, or take the folder over:"
    echo "  sudo chown -R $(id -un) $BUILD      (or remove it: sudo rm -rf $BUILD)"
    echo "or build somewhere else: TYXOS_BUILD=\$HOME/tyxos-build bash $0"
    exit 1
}
check_build_owner

# True when apt has no package lists yet (a fresh machine or container).
apt_lists_empty() {
    local lists
    eval "$(apt-config shell lists Dir::State::lists/d)"
    ! ls "${lists:-/var/lib/apt/lists/}" 2>/dev/null | grep -q '_Packages'
}

ensure_packages() {
    local missing=()
    local package
    while read -r package; do
        [ -z "$package" ] && continue
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
            || missing+=("$package")
    done <"$TOP/scripts/packages"
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages; run as root:"
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
        exit 1
    fi
    echo "installing: ${missing[*]}"
    if apt_lists_empty; then
        apt-get update || exit 1
    fi
    # Lists that are there may still be too old for what they name.
    apt-get install -y --no-install-recommends "${missing[@]}" \
        || { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; } \
        || exit 1
}

build_project() {
    if [ ! -f "$BUILD/build.ninja" ]; then
        cmake -S "$TOP" -B "$BUILD" -G Ninja || exit 1
    fi
    cmake --build "$BUILD" "$@" || exit 1
}
