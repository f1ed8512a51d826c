#!/bin/bash
# Checks that each native executable given is a static ELF64 EXEC at
# 0x400000, branded with the TyxOS note, with no interpreter, no dynamic
# section, no relocations and no undefined symbols.
set -u
status=0
fail() { echo "FAIL $1: $2"; status=1; }
for f in "$@"; do
    header=$(readelf -h "$f") || { fail "$f" "not an ELF file"; continue; }
    grep -q 'Class:[[:space:]]*ELF64' <<<"$header" || fail "$f" "not ELF64"
    grep -q 'Machine:[[:space:]]*Advanced Micro Devices X86-64' <<<"$header" || fail "$f" "not x86-64"
    grep -q 'Type:[[:space:]]*EXEC' <<<"$header" || fail "$f" "not of type EXEC"
    segments=$(readelf -lW "$f")
    grep -q 'INTERP' <<<"$segments" && fail "$f" "has PT_INTERP"
    grep -q 'DYNAMIC' <<<"$segments" && fail "$f" "has a dynamic section"
    first_load=$(awk '$1 == "LOAD" { print $3; exit }' <<<"$segments")
    [ "$first_load" = "0x0000000000400000" ] || fail "$f" "first LOAD at $first_load, not 0x400000"
    grep -q 'NOTE' <<<"$segments" || fail "$f" "no PT_NOTE"
    notes=$(readelf -nW "$f")
    grep -Eq '^[[:space:]]*TyxOS[[:space:]]+0x00000004[[:space:]]+(NT_VERSION|Unknown note type: \(0x00000001\))' <<<"$notes" \
        || fail "$f" "no TyxOS note of type 1 with a 4-byte descriptor"
    grep -Eq 'description data: 01 00 00 00' <<<"$notes" || fail "$f" "note does not carry ABI version 1"
    readelf -rW "$f" | grep -q 'There are no relocations' || fail "$f" "has relocations"
    undefined=$(nm -u "$f")
    [ -z "$undefined" ] || fail "$f" "undefined symbols: $undefined"
    echo "$(basename "$f"): $(stat -c %s "$f") bytes"
done
exit $status
