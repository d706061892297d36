#!/bin/bash
# Every reader of outside files under libFuzzer for a short while each
# (FUZZ_SECONDS, default 5). $1 is the build folder; the fuzz build lives
# inside it and is rebuilt only where a source changed. The seeds include
# what core-probe makes here and now: generations and chains of seals of a
# folder of many files, and, as root in a private mount namespace, the
# record and ledger line of an offload.
set -eu
BUILD=$(cd "$1" && pwd)
PROBE="$BUILD/tests/core-probe"
work=$(mktemp -d)
mounts=()
cleanup() {
    for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
seeds="$work/seeds"
mkdir -p "$seeds/mhl_items" "$seeds/chain" "$seeds/record" "$seeds/ledger"

# A folder of a few hundred files with awkward names, sealed three times
# with changes between: generations of every action, and a chain of three.
folder="$work/sealed"
mkdir -p "$folder/CLIPS/A" "$folder/CLIPS/B & <c>" "$folder/ünï"
for i in $(seq 1 300); do printf 'clip %d\n' "$i" >"$folder/CLIPS/A/C$i.MOV"; done
for i in $(seq 1 40); do printf '%d' "$i" >"$folder/CLIPS/B & <c>/\"q\" $i.wav"; done
: >"$folder/ünï/empty.bin"
"$PROBE" seal "$folder" >/dev/null
printf 'changed\n' >"$folder/CLIPS/A/C1.MOV"
printf 'new\n' >"$folder/CLIPS/A/NEW.MOV"
"$PROBE" seal "$folder" >/dev/null || true  # a changed file is a finding, the history is written
rm "$folder/CLIPS/A/C2.MOV"
"$PROBE" seal "$folder" >/dev/null || true
for g in "$folder"/ascmhl/*.mhl; do cp "$g" "$seeds/mhl_items/"; done
cp "$folder/ascmhl/ascmhl_chain.xml" "$seeds/chain/"

# An offload to two tmpfs drives: its record, its generation and the
# ledger line.
plug() {
    mkdir -p "/mnt/$1"
    mount -t tmpfs -o size=512m "$1" "/mnt/$1" || return 1
    mounts+=("/mnt/$1")
}
if [ "$(id -u)" = 0 ] && [ -n "${TIRN_ISOLATED:-}" ] && plug fuzzcard && plug fuzzd1 && plug fuzzd2; then
    cp -r "$folder/CLIPS" "$folder/ünï" /mnt/fuzzcard/
    printf '{"source":"/mnt/fuzzcard","dests":["/mnt/fuzzd1","/mnt/fuzzd2"],"project":"P","roll":"A001","operator":"dit","date":"2026-12-13","yes":true}' \
        >"$work/opts.json"
    if ! TIRN_DIT_LOGS="$work/logs" "$PROBE" offload "$work/opts.json" >"$work/offload.out"; then
        tail -3 "$work/offload.out" >&2
        exit 1
    fi
    roll=/mnt/fuzzd1/P/2026-12-13/A001
    cp "$roll/A001_tirndit.json" "$seeds/record/"
    cp "$roll"/ascmhl/*.mhl "$seeds/mhl_items/"
    cp "$work/logs/ledger.jsonl" "$seeds/ledger/"
else
    echo "skipped: the offload seeds (record, ledger line) need root in a private mount namespace"
fi

FUZZ_SEEDS="$seeds" FUZZ_BUILD="$BUILD/fuzz" "$(dirname "$0")/../../scripts/fuzz" "${FUZZ_SECONDS:-5}"
