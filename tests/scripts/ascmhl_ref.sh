#!/bin/bash
# The ASC's own ASC MHL reference tool as an outside judge, both ways: every
# history our offload, check and seal write verifies with it (exit 0, and no
# "ERROR" line from its directory-hash verify, which may exit 0 regardless),
# it catches a byte flipped in a copy we wrote (exit 11), and our check of a
# history it wrote agrees with its own verdict.
# $1: the build folder. TIRN_SHARED_DIR names the folder that holds
# tools/ascmhl-ref; TIRN_SHARED_REQUIRED=1 makes its absence a failure.
set -uo pipefail
PROBE="$1/tests/core-probe"
REF="${TIRN_SHARED_DIR:-}/tools/ascmhl-ref"
if [ ! -x "$REF" ]; then
    if [ "${TIRN_SHARED_REQUIRED:-0}" != 0 ]; then
        echo "FAIL: $REF is missing, and TIRN_SHARED_DIR names its folder"
        exit 1
    fi
    echo "skipped: the reference-tool cases ($REF is missing); set TIRN_SHARED_DIR to the folder of outside reference files"
    exit 0
fi
work=$(mktemp -d)
mounts=()
cleanup() {
    # The mount points stay: removing one would detach a mount another run made
    # there in its own namespace.
    for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
export TMPDIR=$work TIRN_DIT_LOGS=$work/logs
fail=0
check() {  # check WHAT CONDITION...: one line per case
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

# The reference tool's verdicts on a folder: its exit status, and whether its
# directory-hash verify printed an ERROR line.
ref_status() { "$REF" verify "$1" >"$work/ref.out" 2>&1; echo $?; }
ref_dirs_clean() {
    "$REF" verify "$1" -dh >"$work/ref-dh.out" 2>&1
    if grep -q ERROR "$work/ref-dh.out"; then cat "$work/ref-dh.out"; return 1; fi
}
ref_accepts() {  # a history the reference tool takes as it is
    local s
    s=$(ref_status "$1")
    [ "$s" = 0 ] || { echo "reference verify exited $s:"; cat "$work/ref.out"; return 1; }
    ref_dirs_clean "$1"
}
# Our check of a folder: "pass", or the sorted problem lines.
our_check() {
    "$PROBE" check "$1" | tail -1 | python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
if "error" in r: print("error: " + r["error"])
elif not r["result"]["failed"]: print("pass")
else: print("\n".join(sorted(r["result"]["problems"])))'
}

# --- Our offload, check and seal, judged by the reference tool ------------

plug() {  # plug NAME: a tmpfs volume at /mnt/NAME
    mkdir -p "/mnt/$1"
    mount -t tmpfs -o size=160m "$1" "/mnt/$1" || return 1
    mounts+=("/mnt/$1")
}
if [ "$(id -u)" != 0 ] || [ -z "${TIRN_ISOLATED:-}" ] || ! plug refcard; then
    echo "skipped: the offload cases need root in a private mount namespace (tests/support/run-isolated)"
else
    plug refd1 && plug refd2
    card=/mnt/refcard
    mkdir -p "$card/DCIM/100A" "$card/EMPTY" "$card/PRIVATE/M4ROOT/SUB"
    head -c 3000000 /dev/urandom >"$card/DCIM/100A/A001C001.MOV"
    head -c 5000 /dev/urandom >"$card/DCIM/100A/Ünï cöde & <x>.MOV"
    echo clip >"$card/PRIVATE/M4ROOT/SUB/meta.xml"
    : >"$card/zero.bin"
    printf '{"source":"%s","dests":["/mnt/refd1","/mnt/refd2"],"project":"P","roll":"A001","operator":"dit","date":"2026-12-13","yes":true}' \
        "$card" >"$work/opts.json"
    "$PROBE" offload "$work/opts.json" >"$work/offload.out"
    check "offload passes" grep -q '"safe":true' "$work/offload.out"
    for d in refd1 refd2; do
        roll=/mnt/$d/P/2026-12-13/A001
        check "offload history on $d" ref_accepts "$roll"
    done

    roll=/mnt/refd1/P/2026-12-13/A001
    check "our check of the copy passes" [ "$(our_check "$roll")" = pass ]
    check "history after our check" ref_accepts "$roll"

    sealed=/mnt/refd2/P
    check "our seal" "$PROBE" seal "$sealed" >/dev/null
    check "history of our seal" ref_accepts "$sealed"
    check "our check of the sealed folder passes" [ "$(our_check "$sealed")" = pass ]
    check "history of the sealed folder after our check" ref_accepts "$sealed"

    printf 'X' | dd of="$roll/DCIM/100A/A001C001.MOV" bs=1 seek=1000000 conv=notrunc status=none
    check "the reference tool catches a flipped byte in our copy" [ "$(ref_status "$roll")" = 11 ]
    check "our check names the flipped file" grep -q 'A001C001.MOV' <<<"$(our_check "$roll")"
fi

# --- A history the reference tool wrote, checked by us ---------------------

tree=$work/tree
mkdir -p "$tree/A/sub"
echo one >"$tree/A/a.txt"
echo two >"$tree/A/sub/b.txt"
echo three >"$tree/A/c.txt"
"$REF" create "$tree" -h xxh64 >/dev/null 2>&1
echo four >"$tree/A/sub/d.txt"
"$REF" create "$tree" -h xxh64 >/dev/null 2>&1
check "a file added between generations: the reference tool passes" [ "$(ref_status "$tree")" = 0 ]
check "a file added between generations: our check passes" [ "$(our_check "$tree")" = pass ]

mv "$tree/A/a.txt" "$tree/A/a2.txt"
rm "$tree/A/c.txt"
echo five >"$tree/e.txt"
"$REF" create "$tree" -h xxh64 >/dev/null 2>&1
check "renamed and removed: the reference tool finds files missing" [ "$(ref_status "$tree")" = 10 ]
check "renamed and removed: our check finds the same two missing" \
    [ "$(our_check "$tree")" = "$(printf 'missing: A/a.txt\nmissing: A/c.txt')" ]
exit $fail
