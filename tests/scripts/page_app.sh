#!/bin/bash
# The page in the real application under Xvfb: the page's own test script
# (TIRN_DIT_UI_TEST) drives it, a watcher in the shell's test harness checks
# what it shows and takes the pictures, and this script checks the files.
# With root (a private mount namespace from run-isolated) it also offloads a
# tmpfs card to two tmpfs drives under /mnt, queues two cards, holds the
# close, checks a copy and writes the day report.
# $1: the build folder.
set -eu
build=$1
here=$(cd "$(dirname "$0")/.." && pwd)
app=$here/page/app
harness=$build/desktop/shell-harness
cmake --build "$build" --target shell-harness >/dev/null
out=$build/test-output/page-app
mkdir -p "$out"
rm -f "$out"/*.png
work=$(mktemp -d)
[ -n "${PAGE_APP_KEEP:-}" ] && echo "work folder: $work"
xpid=
mounts=()
cleanup() {
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; rmdir "$m" 2>/dev/null || true; done
    [ -n "${PAGE_APP_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
export HOME=$work USER=tester TIRN_TEST_OUT=$out TIRN_DIT_STALL_SECS=20

failures=0
passed=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# run_case NAME UI WATCHER [ENV...]: runs the harness with its own logs folder.
run_case() {
    local name=$1 ui=$2 watcher=$3
    shift 3
    mkdir -p "$work/$name"
    set +e
    local t0=$SECONDS
    env TIRN_DIT_LOGS="$work/logs" TIRN_DIT_UI_TEST="$app/$ui" "$@" \
        timeout 300 "$harness" "$app/prelude.js" "$app/$watcher" >"$work/$name/out" 2>"$work/$name/err"
    local rc=$?
    echo "$((SECONDS - t0)) s" >"$work/$name/secs"
    set -e
    if grep -q '"fatal"' "$work/$name/out"; then rc=99; fi
    echo "$rc" >"$work/$name/rc"
    return 0
}
case_ok() {
    local name=$1
    if [ "$(cat "$work/$name/rc")" = 0 ]; then
        echo "ok   $name ($(cat "$work/$name/secs"))"
        passed=$((passed + 1))
    else
        fail "$name (exit $(cat "$work/$name/rc"))"
        sed 's/^/       /' "$work/$name/out"
        tail -5 "$work/$name/err" | sed 's/^/       /'
    fi
}

# 1. No project stored: the sheet opens, the script types one and presses Enter.
rm -rf "$work/logs"
run_case settings settings.ui settings.js
case_ok settings
python3 - "$work/logs/app-settings.json" <<'EOF' || fail "settings file"
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
value = json.loads(text)
assert value["project"] == "Night Shoot", value
assert value["operator"] == "tester", value
assert text == json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False), "not pretty and sorted:\n" + text
assert not text.endswith("\n"), "final line feed"
EOF

mkdir -p "$work/probe"
if [ "$(id -u)" != 0 ] || [ -z "${TIRN_ISOLATED:-}" ] || ! mount -t tmpfs -o size=1m none "$work/probe" 2>/dev/null; then
    echo "skipped: the offload cases need root in a private mount namespace (tests/support/run-isolated)"
    echo "$passed passed, $failures failed"
    [ "$failures" = 0 ]
    exit
fi
umount "$work/probe"

plug() {  # plug NAME SIZE_MB: a tmpfs volume at /mnt/NAME
    mkdir -p "/mnt/$1"
    mount -t tmpfs -o "size=${2}m" "$1" "/mnt/$1"
    mounts+=("/mnt/$1")
}
card() {  # card NAME SEED: a card with a top-level DCIM folder and three clips
    plug "$1" 32
    mkdir -p "/mnt/$1/DCIM/100MEDIA"
    for i in 1 2 3; do
        python3 -c "import random,sys; random.seed('$2$i'); sys.stdout.buffer.write(random.randbytes(1000000))" >"/mnt/$1/DCIM/100MEDIA/C000$i.MP4"
    done
}

# 2. Plugged to verdict, eject, check of a copy, history and day report.
rm -rf "$work/logs"
mkdir -p "$work/logs"
printf '{"project": "Show"}' >"$work/logs/app-settings.json"
card PAGECARD a
plug PAGEDRV1 128
plug PAGEDRV2 128
run_case offload offload.ui offload.js TIRN_DIT_TEST_MBPS=3
if grep -q 'is not available in this build' "$work/offload/out"; then
    echo "skipped: this build has no offload, check or seal jobs yet"
    echo "$passed passed, $failures failed"
    [ "$failures" = 0 ]
    exit
fi
case_ok offload
day=$(date +%Y-%m-%d)
[ "$(grep -c '"result":"PASS"' "$work/logs/ledger.jsonl" 2>/dev/null)" = 1 ] || fail "ledger: one PASS line"
for d in PAGEDRV1 PAGEDRV2; do
    roll=$(ls -d "/mnt/$d/Show/$day"/* 2>/dev/null | head -1)
    for f in "$roll"/*_report.txt "$roll"/*_files.csv "$roll"/*_tirndit.json "$roll/ascmhl/ascmhl_chain.xml"; do
        [ -f "$f" ] || fail "missing $f on $d"
    done
done
if mountpoint -q /mnt/PAGECARD; then fail "the card is still mounted after eject"; fi
[ -f "$work/logs/day-reports/tirn-dit_$day.html" ] && [ -f "$work/logs/day-reports/tirn-dit_$day.csv" ] || fail "day report files"
roll1=$(ls -d "/mnt/PAGEDRV1/Show/$day"/* | head -1)
[ "$(ls "$roll1/ascmhl" | grep -c '\.mhl$')" -ge 2 ] || fail "no in-place generation after the check: $(ls "$roll1/ascmhl")"

# 3. One byte of a copied clip changed: the next check fails.
clip=$(ls "$roll1"/DCIM/100MEDIA/*.MP4 | head -1)
printf 'X' | dd of="$clip" bs=1 seek=1000 conv=notrunc status=none
run_case recheck recheck.ui recheck.js
case_ok recheck

# 4. Two cards, the second queued; a close request is held; keep going.
rm -rf "$work/logs" /mnt/PAGEDRV1/* /mnt/PAGEDRV2/*
mkdir -p "$work/logs"
printf '{"project": "Queue", "drives": {"PAGEDRV1": true, "PAGEDRV2": true}}' >"$work/logs/app-settings.json"
card PAGECARD b
card PAGECARD2 c
run_case queue queue.ui queue.js TIRN_DIT_TEST_MBPS=2
case_ok queue
[ "$(grep -c '"result":"PASS"' "$work/logs/ledger.jsonl" 2>/dev/null)" = 2 ] || fail "queue: two PASS lines"

# 5. The same, but stop and quit: the program ends with 0 and nothing passed.
rm -rf "$work/logs" /mnt/PAGEDRV1/* /mnt/PAGEDRV2/*
mkdir -p "$work/logs"
printf '{"project": "Quit", "drives": {"PAGEDRV1": true, "PAGEDRV2": true}}' >"$work/logs/app-settings.json"
run_case quit quit.ui queue.js TIRN_DIT_TEST_MBPS=1
case_ok quit
if grep -q '"cards"' "$work/quit/out"; then fail "quit: the watcher saw the end"; fi
if grep -qs '"result":"PASS"' "$work/logs/ledger.jsonl"; then fail "quit: a PASS line"; fi

# 6. Outside texts as text: a drive named <b>x"y, a dropped folder with
# quotes and spaces in its path; the folder offloads to that drive.
rm -rf "$work/logs"
mkdir -p "$work/logs"
printf '{"project": "Names", "minCopies": 1, "drives": {"<b>x\\"y": true}}' >"$work/logs/app-settings.json"
for m in /mnt/PAGECARD /mnt/PAGECARD2 /mnt/PAGEDRV1 /mnt/PAGEDRV2; do umount "$m" 2>/dev/null || true; done
weird='/mnt/<b>x"y'
mkdir -p "$weird"
mount -t tmpfs -o size=128m names "$weird"
mounts+=("$weird")
plug PAGENAMES 32
mkdir -p "/mnt/PAGENAMES/it's a \"shoot\"/A 001/DCIM/100MEDIA"
head -c 300000 /dev/urandom >"/mnt/PAGENAMES/it's a \"shoot\"/A 001/DCIM/100MEDIA/C0001.MP4"
run_case names names.ui names.js
case_ok names
ls "$weird/Names/$day"/*/*_report.txt >/dev/null 2>&1 || fail "names: no report set on the drive $weird"

echo "pictures in $out"
echo "$passed passed, $failures failed"
[ "$failures" = 0 ]
