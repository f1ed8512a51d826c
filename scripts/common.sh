# Shared by boot.sh and test.sh: install what is missing, then build.
# Sourced, not run.

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${TYXOS_BUILD:-$TOP/build}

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
        echo "  apt-get update && apt-get install -y ${missing[*]}"
        exit 1
    fi
    echo "installing: ${missing[*]}"
    # Only the first install on a fresh machine needs fresh package lists.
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
