#!/bin/bash
# A history's ignore patterns, with the ASC's reference tool as the judge:
# a file the newest generation lists is held against its digest whatever
# the patterns say, an ignored folder is left out with all below it and is
# not missing when gone, what the history excludes stays excluded in what
# we write, generation after generation, and what the newest generation
# excludes stays out of an offload's transfer generation.
# $1: the build folder. TIRN_SHARED_DIR names the folder that holds
# tools/ascmhl-ref; TIRN_SHARED_REQUIRED=1 makes its absence a failure.
source "$(dirname "$0")/../support/ref_tool.bash" "$1"

our_check() {  # "pass", or the sorted problem lines
    "$PROBE" check "$1" | tail -1 | python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
if "error" in r: print("error: " + r["error"])
elif not r["result"]["failed"]: print("pass")
else: print("\n".join(sorted(r["result"]["problems"])))'
}
newest_dirs_clean() {  # no directory-hash ERROR for the newest generation
    local n
    n=$(ls "$1/ascmhl" | grep -c '\.mhl$')
    "$REF" verify "$1" -dh >"$work/ref-dh.out" 2>&1
    if grep ERROR "$work/ref-dh.out" | grep -q "(generation $(printf %04d "$n"))"; then
        cat "$work/ref-dh.out"; return 1
    fi
}
newest_xsd() { "$REF" xsd "$1/ascmhl/$(ls "$1/ascmhl" | grep '\.mhl$' | tail -1)" >/dev/null 2>&1; }
# The newest generation's patterns hold each of the given ones once, in
# the given order, and no pattern twice.
newest_patterns_keep() {
    python3 - "$@" <<'PY'
import os, sys, xml.etree.ElementTree as ET
d = os.path.join(sys.argv[1], "ascmhl")
gen = sorted(f for f in os.listdir(d) if f.endswith(".mhl"))[-1]
pats = [p.text for p in ET.parse(os.path.join(d, gen)).getroot().iter("{urn:ASC:MHL:v2.0}pattern")]
want = sys.argv[2:]
at = [pats.index(w) if w in pats else -1 for w in want]
ok = len(pats) == len(set(pats)) and -1 not in at and at == sorted(at)
if not ok: print(gen, pats)
sys.exit(0 if ok else 1)
PY
}

# --- A listed file is held whatever the patterns say -----------------------
# The reference tool matches its patterns against absolute paths: these
# ignore nothing when it writes, and it lists the files with their digests.
t=$work/listed
mkdir -p "$t/clips" "$t/Proxy"
echo one >"$t/clips/A001.mov"
echo two >"$t/clips/A002.mov"
echo log >"$t/top.log"
echo px >"$t/Proxy/p.mp4"
"$REF" create "$t" -h xxh64 -i /top.log -i clips/A001.mov -i clips/A002.mov -i 'Proxy/*.mp4' >/dev/null 2>&1
check "listed files under slash patterns: our check passes" [ "$(our_check "$t")" = pass ]
check "listed files under slash patterns: our generation's directory hashes" newest_dirs_clean "$t"
check "listed files under slash patterns: the reference tool after our check" [ "$(ref_status "$t")" = 0 ]
echo ONE >"$t/clips/A001.mov"
rm "$t/clips/A002.mov"
check "listed files under slash patterns, one changed, one gone: the reference tool fails" \
    [ "$(ref_status "$t")" != 0 ]
check "listed files under slash patterns, one changed, one gone: so does our check" \
    [ "$(our_check "$t")" = "$(printf 'hash changed: clips/A001.mov\nmissing: clips/A002.mov')" ]

# --- An ignored folder is left out with everything below it ----------------
t=$work/reinclude
mkdir -p "$t/proxy"
echo clip >"$t/a.mov"
echo px >"$t/proxy/A001.mp4"
"$REF" create "$t" -h xxh64 -i proxy -i '!*.mp4' >/dev/null 2>&1
check "no re-include below an ignored folder: the reference tool passes" [ "$(ref_status "$t")" = 0 ]
check "no re-include below an ignored folder: our check passes" [ "$(our_check "$t")" = pass ]
check "no re-include below an ignored folder: our generation's directory hashes" newest_dirs_clean "$t"

t=$work/gonefolder
mkdir -p "$t/proxy"
echo clip >"$t/a.mov"
echo px >"$t/proxy/A001.mp4"
"$REF" create "$t" -h xxh64 >/dev/null 2>&1
"$REF" create "$t" -h xxh64 -i proxy >/dev/null 2>&1
rm -r "$t/proxy"
check "an ignored folder gone: the reference tool passes" [ "$(ref_status "$t")" = 0 ]
check "an ignored folder gone: our check passes" [ "$(our_check "$t")" = pass ]

# --- What the history excludes stays excluded in what we write ------------
# Case: the pattern, the folder it names.
while read -r pat dir; do
    what="a history that excludes $dir by $pat"
    t=$work/excl-${dir%%.*}
    mkdir -p "$t/$dir"
    echo clip >"$t/a.mov"
    echo old >"$t/$dir/old.bin"
    "$REF" create "$t" -h xxh64 -i "$pat" >/dev/null 2>&1
    check "$what: our seal" "$PROBE" seal "$t" >/dev/null
    check "$what: the schema holds" newest_xsd "$t"
    check "$what: our seal's directory hashes" newest_dirs_clean "$t"
    check "$what: our seal keeps the history's pattern" newest_patterns_keep "$t" "$pat"
    echo new >"$t/$dir/new.bin"
    check "$what: a new file there, the reference tool passes" [ "$(ref_status "$t")" = 0 ]
    for round in 1 2; do
        check "$what: a new file there, our check $round passes" [ "$(our_check "$t")" = pass ]
        check "$what: our check $round's directory hashes" newest_dirs_clean "$t"
        check "$what: our check $round keeps the history's pattern" newest_patterns_keep "$t" "$pat"
        check "$what: the reference tool after our check $round" [ "$(ref_status "$t")" = 0 ]
    done
done <<'CASES'
cache cache
render/ render
*.[tT][mM][pP] x.TMP
CASES

# A history's own list with a negation: ours keeps it in its own order, no
# pattern twice, generation after generation.
t=$work/order
mkdir -p "$t/c"
echo clip >"$t/a.mov"
echo k >"$t/c/keep.tmp"
echo x >"$t/c/x.tmp"
"$REF" create "$t" -h xxh64 -i '*.tmp' -i '!keep.tmp' >/dev/null 2>&1
"$PROBE" seal "$t" >/dev/null
for round in 1 2 3; do
    echo "new $round" >"$t/c/n$round.tmp"
    check "a list with a negation: our check $round passes" [ "$(our_check "$t")" = pass ]
    check "a list with a negation: our check $round keeps it" newest_patterns_keep "$t" '*.tmp' '!keep.tmp'
    check "a list with a negation: the reference tool after our check $round" [ "$(ref_status "$t")" = 0 ]
    check "a list with a negation: our check $round's directory hashes" newest_dirs_clean "$t"
done

# --- An offload of a card with its own patterns ----------------------------
plug() {  # plug NAME: a tmpfs volume at /mnt/NAME
    mkdir -p "/mnt/$1"
    mount -t tmpfs -o size=100m "$1" "/mnt/$1" || return 1
    mounts+=("/mnt/$1")
}
if [ "$(id -u)" != 0 ] || [ -z "${TIRN_ISOLATED:-}" ] || ! plug igncard; then
    echo "skipped: the offload cases need root in a private mount namespace (tests/support/run-isolated)"
else
    plug igndest && plug igncard2 && plug igndest2
    card=/mnt/igncard
    mkdir -p "$card/CLIPS"
    echo one >"$card/CLIPS/A001.MOV"
    echo two >"$card/CLIPS/A002.MOV"
    "$REF" create "$card" -h xxh64 -i CLIPS/A001.MOV >/dev/null 2>&1
    echo ONE >"$card/CLIPS/A001.MOV"
    printf '{"source":"%s","dests":["/mnt/igndest"],"project":"P","roll":"A001","operator":"dit","date":"2026-12-13","yes":true,"min_copies":1}' \
        "$card" >"$work/opts.json"
    "$PROBE" offload "$work/opts.json" >"$work/offload.out"
    check "a card whose listed clip a slash pattern names, changed: not safe" \
        grep -q '"result":"FAIL","safe":false' "$work/offload.out"
    check "a card whose listed clip a slash pattern names, changed: the clip is named" \
        grep -qF "card: CLIPS/A001.MOV: hash" "$work/offload.out"

    # The render listed first, excluded by a later generation, then redone.
    card=/mnt/igncard2
    mkdir -p "$card/VFX"
    echo clip >"$card/a.mov"
    echo render >"$card/VFX/render.exr"
    "$REF" create "$card" -h xxh64 >/dev/null 2>&1
    "$REF" create "$card" -h xxh64 -i '*.exr' >/dev/null 2>&1
    echo "render, redone" >"$card/VFX/render.exr"
    check "a render excluded since and redone: the reference tool passes the card" [ "$(ref_status "$card")" = 0 ]
    printf '{"source":"%s","dests":["/mnt/igndest2"],"project":"P","roll":"B001","operator":"dit","date":"2026-12-13","yes":true,"min_copies":1}' \
        "$card" >"$work/opts2.json"
    "$PROBE" offload "$work/opts2.json" >"$work/offload2.out"
    roll=/mnt/igndest2/P/2026-12-13/B001
    check "a render excluded since and redone: safe" grep -q '"safe":true' "$work/offload2.out"
    check "a render excluded since and redone: the reference tool passes the copy" [ "$(ref_status "$roll")" = 0 ]
    check "a render excluded since and redone: our transfer generation's directory hashes" newest_dirs_clean "$roll"
    check "a render excluded since and redone: our check of the copy passes" [ "$(our_check "$roll")" = pass ]
    check "a render excluded since and redone: the reference tool after our check" [ "$(ref_status "$roll")" = 0 ]
fi
exit $fail
