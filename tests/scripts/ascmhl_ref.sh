#!/bin/bash
# The ASC's own ASC MHL reference tool as an outside judge, both ways: every
# history our offload, check and seal write verifies with it (exit 0, and no
# "ERROR" line from its directory-hash verify, which may exit 0 regardless),
# it catches a byte flipped in a copy we wrote (exit 11), and our check of a
# history it wrote agrees with its own verdict. Awkward cases besides: a card
# that brings its own history, histories of system entries and of C4 ids, a
# history begun by our check of a record, entries a seal leaves out, two
# histories over the same files, a card that no longer matches its own
# history, a seal over a history the folder no longer matches, and nested
# histories that reference each other, one of them deleted.
# $1: the build folder. TIRN_SHARED_DIR names the folder that holds
# tools/ascmhl-ref; TIRN_SHARED_REQUIRED=1 makes its absence a failure.
source "$(dirname "$0")/../support/ref_tool.bash" "$1"

# The reference tool's verdicts on a folder: its exit status, and whether its
# directory-hash verify printed an ERROR line (ref_status comes with the
# common start).
ref_dirs_clean() {
    "$REF" verify "$1" -dh >"$work/ref-dh.out" 2>&1
    if grep -q ERROR "$work/ref-dh.out"; then cat "$work/ref-dh.out"; return 1; fi
}
newest_dirs_clean() {  # no directory-hash ERROR for the newest generation
    local n
    n=$(ls "$1/ascmhl" | grep -c '\.mhl$')
    "$REF" verify "$1" -dh >"$work/ref-dh.out" 2>&1
    if grep ERROR "$work/ref-dh.out" | grep -q "(generation $(printf %04d "$n"))"; then
        cat "$work/ref-dh.out"; return 1
    fi
}
ref_accepts() {  # a history the reference tool takes as it is
    local s
    s=$(ref_status "$1")
    [ "$s" = 0 ] || { echo "reference verify exited $s:"; cat "$work/ref.out"; return 1; }
    ref_dirs_clean "$1"
}
actions() {  # the newest generation's "path action" lines, sorted
    python3 - "$1" <<'PY'
import os, sys, xml.etree.ElementTree as ET
d = os.path.join(sys.argv[1], "ascmhl")
gen = sorted(f for f in os.listdir(d) if f.endswith(".mhl"))[-1]
ns = {"m": "urn:ASC:MHL:v2.0"}
out = []
for h in ET.parse(os.path.join(d, gen)).getroot().iterfind("m:hashes/m:hash", ns):
    digest = [e for e in h if not e.tag.endswith("}path")][0]
    out.append(h.find("m:path", ns).text + " " + digest.get("action"))
print("\n".join(sorted(out)))
PY
}
newest_xsd() { "$REF" xsd "$1/ascmhl/$(ls "$1/ascmhl" | grep '\.mhl$' | tail -1)" >/dev/null 2>&1; }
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

    # A card that carries its own history, which lists what the scan would
    # leave out: every listed file is copied, and the copy's history holds.
    plug refcard2 && plug refd3
    card2=/mnt/refcard2
    mkdir -p "$card2/CLIPS"
    echo clip >"$card2/CLIPS/A.MOV"
    echo fork >"$card2/CLIPS/._A.MOV"
    echo view >"$card2/desktop.ini"
    "$REF" create "$card2" -h xxh64 >/dev/null 2>&1
    echo thumbs >"$card2/Thumbs.db"  # not in the card's history: left out
    printf '{"source":"%s","dests":["/mnt/refd3"],"project":"P","roll":"B001","operator":"dit","date":"2026-12-13","yes":true,"min_copies":1}' \
        "$card2" >"$work/opts2.json"
    "$PROBE" offload "$work/opts2.json" >"$work/offload2.out"
    roll2=/mnt/refd3/P/2026-12-13/B001
    check "a card with its own history: offload passes" grep -q '"safe":true' "$work/offload2.out"
    check "a card with its own history: the listed system entries are copied" \
        [ -f "$roll2/desktop.ini" ] && [ -f "$roll2/CLIPS/._A.MOV" ] && [ ! -e "$roll2/Thumbs.db" ]
    # The card's own generation hashed the card's tree, without our
    # reports: only ours are held to the tree of the roll folder.
    check "a card with its own history: the reference tool's verify of the copy" [ "$(ref_status "$roll2")" = 0 ]
    check "a card with its own history: our transfer generation" newest_dirs_clean "$roll2"
    check "a card with its own history: our check of the copy passes" [ "$(our_check "$roll2")" = pass ]
    check "a card with its own history: the reference tool after our check" [ "$(ref_status "$roll2")" = 0 ]
    check "a card with its own history: our in-place generation" newest_dirs_clean "$roll2"

    # A card whose own history, from another tool, it no longer matches: a
    # clip changed since and another gone. The card is not called safe, both
    # are named, and our transfer generation records them as failed. A
    # history in another algorithm than the offload's has its files read
    # again; what the card lacks cannot be listed without its digest.
    # Case: the history's algorithm, the digests of "ONE\n" and "one\n" in
    # it, the transfer generation's line for the gone clip.
    while read -r alg now was gone; do
        what="a card that no longer matches its $alg history"
        plug "refcard-$alg" && plug "refd-$alg"
        card3=/mnt/refcard-$alg
        mkdir -p "$card3/CLIPS"
        echo one >"$card3/CLIPS/A.MOV"
        echo two >"$card3/CLIPS/B.MOV"
        echo three >"$card3/CLIPS/C.MOV"
        "$REF" create "$card3" -h "$alg" >/dev/null 2>&1
        echo ONE >"$card3/CLIPS/A.MOV"  # same size, other bytes
        rm "$card3/CLIPS/B.MOV"
        check "$what: the reference tool's verify of it" [ "$(ref_status "$card3")" = 11 ]
        printf '{"source":"%s","dests":["/mnt/refd-%s"],"project":"P","roll":"C001","operator":"dit","date":"2026-12-13","yes":true,"min_copies":1}' \
            "$card3" "$alg" >"$work/opts3.json"
        TIRN_DIT_LOGS=$work/logs-$alg "$PROBE" offload "$work/opts3.json" >"$work/offload3.out"
        roll3=/mnt/refd-$alg/P/2026-12-13/C001
        check "$what: not safe" grep -q '"result":"FAIL","safe":false' "$work/offload3.out"
        check "$what: the ledger counts no copy towards its safety" \
            grep -q '"verified":\[\]' "$work/logs-$alg/ledger.jsonl"
        check "$what: the changed and the gone clip are card problems" \
            [ "$(grep -oF -e "card: CLIPS/A.MOV: hash $now, expected $was by the card's ASC MHL history" \
                -e "card: CLIPS/B.MOV: missing, though the card's ASC MHL history lists it" "$work/offload3.out" |
                sort -u | wc -l)" = 2 ]
        check "$what: our transfer generation records them as failed" \
            [ "$(actions "$roll3")" = "$(printf '%s\n' 'C001_files.csv original' 'C001_report.txt original' \
                'C001_tirndit.json original' 'CLIPS/A.MOV failed' ${gone:+"$gone"} 'CLIPS/C.MOV original')" ]
        check "$what: the schema holds" newest_xsd "$roll3"
        check "$what: our transfer generation's directory hashes" newest_dirs_clean "$roll3"
        check "$what: the reference tool's verify of the copy" [ "$(ref_status "$roll3")" = 11 ]
    done <<'CASES'
xxh64 ecdf2b7d43312929 22c8b2fe096816df CLIPS/B.MOV failed
md5 47c6ae5cf32da4c59b625a3471f74de3 5bbf5a52328e7439ae6e719dfe712200
CASES
    # The same card as its md5 history has it: read again, and safe.
    plug refcard-md5ok && plug refd-md5ok
    mkdir -p /mnt/refcard-md5ok/CLIPS
    echo one >/mnt/refcard-md5ok/CLIPS/A.MOV
    "$REF" create /mnt/refcard-md5ok -h md5 >/dev/null 2>&1
    printf '{"source":"/mnt/refcard-md5ok","dests":["/mnt/refd-md5ok"],"project":"P","roll":"C001","operator":"dit","date":"2026-12-13","yes":true,"min_copies":1}' \
        >"$work/opts3.json"
    check "a card that matches its md5 history: safe" \
        grep -q '"safe":true' <<<"$(TIRN_DIT_LOGS=$work/logs-md5ok "$PROBE" offload "$work/opts3.json" | tail -1)"

    # The byte is turned into another one: the clip's bytes are random, so
    # a fixed byte written over it would leave it as it was once in 256 runs.
    clip="$roll/DCIM/100A/A001C001.MOV"
    byte=$(od -An -tu1 -j 1000000 -N1 "$clip" | tr -d ' ')
    printf "$(printf '\\%03o' $((byte ^ 255)))" | dd of="$clip" bs=1 seek=1000000 conv=notrunc status=none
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
# Our generation after that failed check describes the tree as it is: the
# missing files are listed as failed but are not in its directory hashes.
check "renamed and removed: our generation's directory hashes match the tree" newest_dirs_clean "$tree"

# A seal over a history the folder no longer matches (a file changed since,
# one gone, one new): each file is held against the history as the
# reference tool's own create holds it, on a copy of the same folder.
ours=$work/sealover theirs=$work/sealover-ref
mkdir -p "$ours/C"
echo one >"$ours/C/a.mov"
echo two >"$ours/C/b.mov"
echo three >"$ours/c.txt"
"$REF" create "$ours" -h xxh64 >/dev/null 2>&1
echo ONE >"$ours/C/a.mov"  # same size, other bytes
rm "$ours/C/b.mov"
echo new >"$ours/n.txt"
cp -a "$ours" "$theirs"
"$REF" create "$theirs" -h xxh64 >/dev/null 2>&1
"$PROBE" seal "$ours" >"$work/sealover.out"
check "a seal over a history: it says how many files no longer match" \
    grep -q '"unmatched":2' <<<"$(tail -1 "$work/sealover.out")"
check "a seal over a history: the changed and the gone file are named" \
    [ "$(grep -c '"  hash changed: C/a.mov"\|"  missing: C/b.mov"' "$work/sealover.out")" = 2 ]
check "a seal over a history: the same actions as the reference tool's create" \
    [ "$(actions "$ours")" = "$(actions "$theirs")" ]
check "a seal over a history: the schema holds" newest_xsd "$ours"
check "a seal over a history: the reference tool still finds the change" [ "$(ref_status "$ours")" = 11 ]
echo one >"$ours/C/a.mov"
echo two >"$ours/C/b.mov"
check "a seal over a history: put back, the reference tool passes" [ "$(ref_status "$ours")" = 0 ]
check "a seal over a history: put back, our check passes" [ "$(our_check "$ours")" = pass ]

# Another tool's history that lists system entries, and keeps the folder
# above one: our check and its generation, with every folder listed.
other=$work/other
mkdir -p "$other/.Trash-1000" "$other/A"
echo f >"$other/.Trash-1000/f"
echo v >"$other/desktop.ini"
echo a >"$other/A/._a"
"$REF" create "$other" -h xxh64 >/dev/null 2>&1
echo t >"$other/Thumbs.db"
check "system entries another tool listed: our check passes" [ "$(our_check "$other")" = pass ]
check "system entries another tool listed: the history after our check" ref_accepts "$other"

# A history of C4 ids only.
c4=$work/c4
mkdir -p "$c4/A"
echo one >"$c4/A/a.txt"
echo two >"$c4/b.txt"
"$REF" create "$c4" -h c4 >/dev/null 2>&1
check "a C4 history: our check passes" [ "$(our_check "$c4")" = pass ]
check "a C4 history: the history after our check" ref_accepts "$c4"
echo more >>"$c4/b.txt"
check "a C4 history: our check finds the changed file" [ "$(our_check "$c4")" = "size changed: b.txt (9, was 4)" ]

# A check that starts the history from a JSON record; in a second folder a
# file is missing at that first check and put back later.
for r in rec rec2; do
    mkdir -p "$work/$r/ascmhl" "$work/$r/C"
    printf abc >"$work/$r/C/a.bin"
    echo report >"$work/$r/R1_report.txt"
    printf '{"hash":"xxh64","files":[{"path":"C/a.bin","size":3,"xxh64":"44bc2cf5ad770999"}]}' >"$work/$r/R1_tirndit.json"
done
rec=$work/rec rec2=$work/rec2
check "a record starts the history: our check passes" [ "$(our_check "$rec")" = pass ]
check "a record starts the history: the history after our check" ref_accepts "$rec"
mv "$rec2/C/a.bin" "$work/a.bin"
check "a file missing as the history starts: our check" [ "$(our_check "$rec2")" = "missing: C/a.bin" ]
check "a file missing as the history starts: the reference tool" [ "$(ref_status "$rec2")" = 10 ]
mv "$work/a.bin" "$rec2/C/a.bin"
check "the file put back: our check passes" [ "$(our_check "$rec2")" = pass ]
check "the file put back: the reference tool passes" [ "$(ref_status "$rec2")" = 0 ]

# Seal and check leave out the same things, and the ignore list names them
# all: system entries, unfinished files, links, a FIFO, an odd name.
sealed2=$work/sealed2
mkdir -p "$sealed2/A" "$sealed2/\$RECYCLE.BIN"
echo a >"$sealed2/A/a.mov"
echo d >"$sealed2/desktop.ini"
echo p >"$sealed2/A/b.mov.tirndit-partial"
echo r >"$sealed2/\$RECYCLE.BIN/x"
ln -s A/a.mov "$sealed2/link.mov"
mkfifo "$sealed2/A/pipe"
echo w >"$sealed2/we[i]rd*? "
check "seal with entries it leaves out" "$PROBE" seal "$sealed2" >/dev/null
check "seal with entries it leaves out: our check passes" [ "$(our_check "$sealed2")" = pass ]
check "seal with entries it leaves out: the reference tool" ref_accepts "$sealed2"

# A drive sealed, then a roll inside it sealed in another algorithm: one
# check of the drive reads each file once.
drive=$work/drive
mkdir -p "$drive/P/R1"
head -c 1000 /dev/urandom >"$drive/P/R1/a.mov"
head -c 2000 /dev/urandom >"$drive/P/R1/b.mov"
"$REF" create "$drive/P/R1" -h md5 >/dev/null 2>&1
"$PROBE" seal "$drive" >/dev/null
check "two histories list the same files: each is counted once" \
    grep -q '"files":2,' <<<"$("$PROBE" check "$drive" | tail -1)"

# A seal over a history made with ignore patterns, one of whose listed
# folders is gone: what the patterns match is not sealed (so it is no part
# of the history after the seal either), and the folder is named like a
# file that is gone.
sig=$work/sealign
mkdir -p "$sig/A" "$sig/EMPTY"
echo a >"$sig/A/a.mov"
"$REF" create "$sig" -h xxh64 -i '*.tmp' >/dev/null 2>&1
echo t >"$sig/A/x.tmp"
rmdir "$sig/EMPTY"
"$PROBE" seal "$sig" >"$work/seal.out"
check "a seal over ignore patterns: the gone folder is named" grep -q '"  missing: EMPTY"' "$work/seal.out"
check "a seal over ignore patterns: it counts the gone folder" grep -q '"unmatched":1' "$work/seal.out"
rm "$sig/A/x.tmp"
check "a seal over ignore patterns: a file they match, gone since, is not missing" \
    [ "$(ref_status "$sig")" = 10 ] && ! grep -q 'x.tmp' "$work/ref.out"
check "a seal over ignore patterns: our check agrees" [ "$(our_check "$sig")" = "missing: EMPTY" ]
# Nested histories: our generation references those written with it into
# the histories right below (path and C4 as their chains have them), as the
# reference tool's own create does; with an inner history deleted, both
# tools notice it, and our seal takes its files in as the tool's create does.
refs_of() {  # refs_of GENERATION: its "path c4" references, one a line
    python3 - "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
ns = {"m": "urn:ASC:MHL:v2.0"}
for r in ET.parse(sys.argv[1]).getroot().iterfind("m:references/m:hashlistreference", ns):
    print(r.find("m:path", ns).text, r.find("m:c4", ns).text)
PY
}
newest_ref() {  # newest_ref FOLDER BELOW: the reference to BELOW's newest generation
    python3 - "$1/$2/ascmhl/ascmhl_chain.xml" "$2" <<'PY'
import sys, xml.etree.ElementTree as ET
ns = {"d": "urn:ASC:MHL:DIRECTORY:v2.0"}
last = max(ET.parse(sys.argv[1]).getroot().iterfind("d:hashlist", ns), key=lambda h: int(h.get("sequencenr")))
print(sys.argv[2] + "/ascmhl/" + last.find("d:path", ns).text, last.find("d:c4", ns).text)
PY
}
newest_gen() { echo "$1/ascmhl/$(ls "$1/ascmhl" | grep '\.mhl$' | tail -1)"; }
nest=$work/nest
mkdir -p "$nest/A/B"
echo a >"$nest/A/a.mov"
echo b >"$nest/A/B/b.mov"
echo t >"$nest/t.mov"
"$REF" create "$nest/A/B" -h xxh64 >/dev/null 2>&1
"$PROBE" seal "$nest/A" >/dev/null
"$PROBE" seal "$nest" >/dev/null
check "nested: the outer generation references the inner one written with it" \
    [ "$(refs_of "$(newest_gen "$nest")")" = "$(newest_ref "$nest" A)" ]
check "nested: the middle one references the innermost" \
    [ "$(refs_of "$(newest_gen "$nest/A")")" = "$(newest_ref "$nest/A" B)" ]
for f in "$nest" "$nest/A" "$nest/A/B"; do
    check "nested: the schema holds in ${f#$work/}" newest_xsd "$f"
done
check "nested: the reference tool accepts it" ref_accepts "$nest"
check "nested: our check passes" [ "$(our_check "$nest")" = pass ]
cp -a "$nest" "$work/nest-ref"
check "nested: the reference tool's create answers 0" \
    [ "$("$REF" create "$work/nest-ref" -h xxh64 >/dev/null 2>&1; echo $?)" = 0 ]
check "nested: the tool's references are ours in form" \
    [ "$(refs_of "$(newest_gen "$work/nest-ref")")" = "$(newest_ref "$work/nest-ref" A)" ]
rm -rf "$nest/A/ascmhl"
cp -a "$nest" "$work/nest-gone"
check "an inner history deleted: the reference tool's create answers 30" \
    [ "$("$REF" create "$work/nest-gone" -h xxh64 >"$work/gone.out" 2>&1; echo $?)" = 30 ] &&
    grep -q "Missing ASC MHL history at path $work/nest-gone/A" "$work/gone.out"
check "an inner history deleted: our check names it" \
    grep -q "^Missing ASC MHL history at A " <<<"$(our_check "$nest")"
"$PROBE" seal "$nest" >"$work/seal-gone.out"
check "an inner history deleted: our seal names it" grep -q '"  Missing ASC MHL history at A ' "$work/seal-gone.out"
check "an inner history deleted: our seal takes its files in as the tool's create does" \
    [ "$(actions "$nest")" = "$(actions "$work/nest-gone")" ]
check "an inner history deleted: the seal references the history still there" \
    [ "$(refs_of "$(newest_gen "$nest")")" = "$(newest_ref "$nest" A/B)" ]
check "an inner history deleted: the schema holds" newest_xsd "$nest"
check "an inner history deleted: after the seal, the reference tool accepts it" ref_accepts "$nest"
check "an inner history deleted: after the seal, our check passes" [ "$(our_check "$nest")" = pass ]
exit $fail
