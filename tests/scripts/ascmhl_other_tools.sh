#!/bin/bash
# Histories written the way the standard allows but we do not write, each
# made by the ASC's reference tool (or made from one of its histories by an
# XML rewrite it still accepts), with the reference tool as the judge: our
# check agrees with its verdict, and what we write into such a history
# afterwards still verifies with it. Ignore patterns, renames, hashes
# without a size, the chain in another XML form, names with a carriage
# return or a tab, and folders that are gone.
# $1: the build folder. TIRN_SHARED_DIR names the folder that holds
# tools/ascmhl-ref; TIRN_SHARED_REQUIRED=1 makes its absence a failure.
source "$(dirname "$0")/../support/ref_tool.bash" "$1"
# Our check of a folder: "pass", or the sorted problem lines.
our_check() {
    "$PROBE" check "$1" | tail -1 | python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
if "error" in r: print("error: " + r["error"])
elif not r["result"]["failed"]: print("pass")
else: print("\n".join(sorted(r["result"]["problems"])))'
}
same() {  # same WANT GOT: prints both when they differ
    [ "$1" = "$2" ] && return 0
    printf 'want:\n%s\ngot:\n%s\n' "$1" "$2"; return 1
}
# Both tools on one folder: the reference tool's exit status, then ours.
agree() {  # agree DIR REF_STATUS OUR_VERDICT
    local s
    s=$(ref_status "$1")
    [ "$s" = "$2" ] || { echo "reference verify exited $s, not $2:"; cat "$work/ref.out"; return 1; }
    same "$3" "$(our_check "$1")"
}
quiet() { "$@" >/dev/null 2>&1; }
newest() { ls "$1/ascmhl" | grep '\.mhl$' | sort | tail -1; }
# Rewrites the chain's C4 of a generation whose bytes were changed on purpose.
reseal() {  # reseal DIR
    python3 - "$1" "$REF" <<'EOF'
import re, subprocess, sys, pathlib
root, ref = pathlib.Path(sys.argv[1]), sys.argv[2]
chain = root / "ascmhl" / "ascmhl_chain.xml"
text = chain.read_text()
for gen in sorted((root / "ascmhl").glob("*.mhl")):
    out = subprocess.run([ref, "hash", str(gen), "-h", "c4"], capture_output=True, text=True).stdout
    c4 = out.strip().split(" = ")[-1]
    text = re.sub(r"(<(?:\w+:)?path\s*>" + re.escape(gen.name) + r"</(?:\w+:)?path>\s*<(?:\w+:)?c4\s*>)[^<]*", lambda m: m.group(1) + c4, text)
chain.write_text(text)
EOF
}

# --- The history's own ignore list -----------------------------------------

ign=$work/ign
mkdir -p "$ign/A/cache" "$ign/A/render" "$ign/B/render"
echo a >"$ign/A/a.mov"
echo x >"$ign/A/x.tmp"
echo c >"$ign/A/cache/c1"
echo r >"$ign/A/render/f.exr"
echo g >"$ign/B/render/g.exr"
echo k >"$ign/B/keep.mov"
"$REF" create "$ign" -h xxh64 -i '*.tmp' -i 'cache/' -i '**/render/*.exr' >/dev/null 2>&1
check "ignore patterns: what they match is no part of the history" agree "$ign" 0 pass
check "ignore patterns: our generation carries them on" agree "$ign" 0 pass
check "ignore patterns: in our generation" grep -q '<pattern>\*\*/render/\*\.exr</pattern>' "$ign/ascmhl/$(newest "$ign")"
echo y >"$ign/B/y.tmp"
echo n >"$ign/B/new.mov"
check "ignore patterns: a new file they do not match is named" agree "$ign" 21 "not in the record: B/new.mov"
# Our seal lists every file it hashes; one the patterns match is taken back
# from them, and the patterns go on.
check "ignore patterns: our seal" quiet "$PROBE" seal "$ign"
check "ignore patterns: after our seal" agree "$ign" 0 pass
check "ignore patterns: still in the seal's generation" grep -q '<pattern>cache/</pattern>' "$ign/ascmhl/$(newest "$ign")"
# A file listed earlier that a later generation ignores is not missing.
late=$work/late
mkdir -p "$late"
echo a >"$late/a.mov"
echo x >"$late/x.tmp"
"$REF" create "$late" -h xxh64 >/dev/null 2>&1
"$REF" create "$late" -h xxh64 -i '*.tmp' >/dev/null 2>&1
rm "$late/x.tmp"
check "ignore patterns: a listed file ignored since is not missing" agree "$late" 0 pass

# --- Renames -----------------------------------------------------------------

ren=$work/ren
mkdir -p "$ren/C"
echo a >"$ren/C/A001.mov"
echo b >"$ren/C/B001.mov"
"$REF" create "$ren" -h xxh64 >/dev/null 2>&1
mv "$ren/C/A001.mov" "$ren/C/A001_good.mov"
"$REF" create "$ren" -h xxh64 -dr >/dev/null 2>&1
check "a renamed clip: the old path is not missing" agree "$ren" 0 pass
check "a renamed clip: after our check" agree "$ren" 0 pass
echo changed >"$ren/C/A001_good.mov"
check "a renamed clip changed since: both find it" agree "$ren" 11 "size changed: C/A001_good.mov (8, was 2)"
# The clip put back under its old name is held against what that name had.
echo a >"$ren/C/A001.mov"
check "a renamed clip put back under its old name" agree "$ren" 11 "size changed: C/A001_good.mov (8, was 2)"
echo A >"$ren/C/A001.mov"
check "a renamed clip put back changed" agree "$ren" 11 "$(printf 'hash changed: C/A001.mov\nsize changed: C/A001_good.mov (8, was 2)')"

# --- Optional attributes ---------------------------------------------------

nosize=$work/nosize
mkdir -p "$nosize/C"
echo a >"$nosize/C/a.mov"
echo bb >"$nosize/C/b.mov"
"$REF" create "$nosize" -h xxh64 >/dev/null 2>&1
sed -i 's/ size="[0-9]*"//' "$nosize/ascmhl/"*.mhl
reseal "$nosize"
check "hashes without a size: the schema takes them" quiet "$REF" xsd "$nosize/ascmhl/$(newest "$nosize")"
check "hashes without a size: compared on the digest alone" agree "$nosize" 0 pass
echo changed >"$nosize/C/a.mov"
check "hashes without a size: a changed file" agree "$nosize" 11 "hash changed: C/a.mov"

# --- The chain and the generations as XML ----------------------------------

# The form Python's ElementTree writes (a namespace prefix), then single
# quotes and other blanks.
xmlform=$work/xmlform
mkdir -p "$xmlform/C"
echo a >"$xmlform/C/a.mov"
echo b >"$xmlform/C/b & <c>.mov"
"$REF" create "$xmlform" -h xxh64 >/dev/null 2>&1
python3 - "$xmlform/ascmhl" <<'EOF'
import re, sys, pathlib
import xml.etree.ElementTree as ET
folder = pathlib.Path(sys.argv[1])
def rewrite(path):
    ET.ElementTree(ET.parse(path).getroot()).write(path, encoding="UTF-8", xml_declaration=True)
    text = path.read_text()
    text = re.sub(r'="([^"]*)"', r"='\1'", text)
    text = re.sub(r"<(ns0:\w+)", r"<\1 ", text).replace("\n", "\r\n\t")
    path.write_text(text)
for gen in folder.glob("*.mhl"):
    rewrite(gen)
rewrite(folder / "ascmhl_chain.xml")
EOF
reseal "$xmlform"
check "another XML form: the schema takes the chain" quiet "$REF" xsd-chain "$xmlform/ascmhl/ascmhl_chain.xml"
check "another XML form: read the same" agree "$xmlform" 0 pass
check "another XML form: our generation joins the chain" agree "$xmlform" 0 pass
check "another XML form: the chain keeps the earlier generation" \
    [ "$("$REF" info "$xmlform" 2>/dev/null | grep -c 'Generation')" -ge 2 ]
rm "$xmlform/C/a.mov"
check "another XML form: a missing file" agree "$xmlform" 10 "missing: C/a.mov"

# --- Names with a carriage return, a tab, a line feed ----------------------

names=$work/names
mkdir -p "$names/A"
echo i >"$names/Icon"$'\r'
echo t >"$names/A/tab"$'\t'"name.mov"
"$REF" create "$names" -h xxh64 >/dev/null 2>&1
check "a carriage return in a name another tool wrote" agree "$names" 0 pass
check "a carriage return in a name: after our check" agree "$names" 0 pass
sealed=$work/sealed
mkdir -p "$sealed/A"$'\r'
echo i >"$sealed/Icon"$'\r'
echo t >"$sealed/A"$'\r'"/tab"$'\t'"name.mov"
echo n >"$sealed/line"$'\n'"feed.mov"
check "a carriage return in a name: our seal" quiet "$PROBE" seal "$sealed"
check "a carriage return in a name: the sealed folder" agree "$sealed" 0 pass
check "a carriage return in a name: written as a reference" grep -q 'Icon&#13;</path>' "$sealed/ascmhl/$(newest "$sealed")"
check "a carriage return in a name: the schema takes our generation" quiet "$REF" xsd "$sealed/ascmhl/$(newest "$sealed")"
echo changed >"$sealed/Icon"$'\r'
check "a carriage return in a name: a changed file" agree "$sealed" 11 "$(printf 'size changed: Icon\r (8, was 2)')"

plug() {  # plug NAME: a tmpfs volume at /mnt/NAME
    mkdir -p "/mnt/$1"
    mount -t tmpfs -o size=160m "$1" "/mnt/$1" || return 1
    mounts+=("/mnt/$1")
}
if [ "$(id -u)" != 0 ] || [ -z "${TIRN_ISOLATED:-}" ] || ! plug iconcard; then
    echo "skipped: the offload case needs root in a private mount namespace (tests/support/run-isolated)"
else
    plug icond1
    card=/mnt/iconcard
    mkdir -p "$card/DCIM/100A"
    head -c 5000 /dev/urandom >"$card/DCIM/100A/A001C001.MOV"
    echo icon >"$card/DCIM/Icon"$'\r'
    printf '{"source":"%s","dests":["/mnt/icond1"],"project":"P","roll":"A001","operator":"dit","date":"2026-12-13","yes":true,"min_copies":1}' \
        "$card" >"$work/opts.json"
    "$PROBE" offload "$work/opts.json" >"$work/offload.out"
    check "a card with a file named Icon<CR>: the offload passes" grep -q '"safe":true' "$work/offload.out" ||
        grep -v progress "$work/offload.out" | tail -20
    check "a card with a file named Icon<CR>: the copy" agree /mnt/icond1/P/2026-12-13/A001 0 pass
    # A clip folder on the card with a history of its own, and a file added
    # to it since: the copy's clip folder keeps its history, with the file.
    plug nestcard
    card=/mnt/nestcard
    mkdir -p "$card/CLIPS"
    head -c 3000 /dev/urandom >"$card/CLIPS/A002C001.MOV"
    "$REF" create "$card/CLIPS" -h xxh64 >/dev/null 2>&1
    head -c 2000 /dev/urandom >"$card/CLIPS/A002C002.MOV"
    printf '{"source":"%s","dests":["/mnt/icond1"],"project":"P","roll":"A002","operator":"dit","date":"2026-12-13","yes":true,"min_copies":1}' \
        "$card" >"$work/opts.json"
    "$PROBE" offload "$work/opts.json" >"$work/offload.out"
    check "a card with a clip folder's own history: the offload passes" grep -q '"safe":true' "$work/offload.out" ||
        grep -v progress "$work/offload.out" | tail -20
    check "a card with a clip folder's own history: the copy" agree /mnt/icond1/P/2026-12-13/A002 0 pass
    check "a card with a clip folder's own history: the copy's clip folder" \
        agree /mnt/icond1/P/2026-12-13/A002/CLIPS 0 pass
fi

# --- Folders -------------------------------------------------------------

dirs=$work/dirs
mkdir -p "$dirs/A" "$dirs/EMPTY" "$dirs/B/sub"
echo a >"$dirs/A/a.mov"
"$REF" create "$dirs" -h xxh64 >/dev/null 2>&1
rmdir "$dirs/EMPTY" "$dirs/B/sub"
check "folders the history lists that are gone" agree "$dirs" 10 "$(printf 'missing: B/sub\nmissing: EMPTY')"
mkdir -p "$dirs/EMPTY" "$dirs/B/sub"
check "the folders put back" agree "$dirs" 0 pass
# --- Nested histories ----------------------------------------------------------

# A folder with a history of its own inside a history: what is added below
# it goes into its own history, and every level verifies.
no_dh_error() {  # no_dh_error DIR [ARGS]: the directory-hash verify finds nothing wrong
    "$REF" verify "$@" -dh >"$work/dh.out" 2>&1
    ! grep -q 'ERROR\|Traceback' "$work/dh.out" || { cat "$work/dh.out"; return 1; }
}
nest=$work/nest
mkdir -p "$nest/C" "$nest/Proxy/sub"
echo a >"$nest/C/a.mov"
echo p >"$nest/Proxy/p.mov"
"$REF" create "$nest/Proxy" -h xxh64 >/dev/null 2>&1
"$REF" create "$nest" -h xxh64 >/dev/null 2>&1
check "nested histories: our seal" quiet "$PROBE" seal "$nest"
check "nested histories: the directory hashes of the inner history" no_dh_error "$nest/Proxy"
check "nested histories: the directory hashes of the outer history" no_dh_error "$nest"
echo n >"$nest/Proxy/sub/new.mov"
echo b >"$nest/C/b.mov"
check "nested histories: our seal over new files" quiet "$PROBE" seal "$nest"
check "nested histories: the inner folder after our seal" agree "$nest/Proxy" 0 pass
check "nested histories: the outer folder after our seal" agree "$nest" 0 pass
check "nested histories: the new file is in the inner history" \
    grep -q '>sub/new.mov</path>' "$nest/Proxy/ascmhl/$(newest "$nest/Proxy")"
echo changed >"$nest/Proxy/sub/new.mov"
check "nested histories: a changed file of the inner history" agree "$nest" 11 "size changed: Proxy/sub/new.mov (8, was 2)"
# A rename that the inner history records: the outer history's listing of
# the old path (from before the inner history began) is no longer expected.
nren=$work/nren
mkdir -p "$nren/P"
echo a >"$nren/P/a.mov"
"$REF" create "$nren" -h xxh64 >/dev/null 2>&1
"$REF" create "$nren/P" -h xxh64 >/dev/null 2>&1
mv "$nren/P/a.mov" "$nren/P/b.mov"
"$REF" create "$nren" -h xxh64 -dr >/dev/null 2>&1
check "a rename recorded by the inner history" agree "$nren" 0 pass

# An outer history whose patterns leave out a folder with a history of its
# own: our seal leaves it out too, and later generations of the inner
# history stay out of the outer one.
nex=$work/nex
mkdir -p "$nex/C" "$nex/Proxy"
echo a >"$nex/C/a.mov"
echo p >"$nex/Proxy/p.mov"
"$REF" create "$nex/Proxy" -h xxh64 >/dev/null 2>&1
"$REF" create "$nex" -h xxh64 -i Proxy >/dev/null 2>&1
echo q >"$nex/Proxy/q.mov"
check "an inner history left out: our seal" quiet "$PROBE" seal "$nex"
"$REF" create "$nex/Proxy" -h xxh64 >/dev/null 2>&1
check "an inner history left out: its next generation stays out" agree "$nex" 0 pass
check "an inner history left out: the inner folder" agree "$nex/Proxy" 0 pass

# --- Histories in hidden folders -------------------------------------------

# A proxy folder whose name begins with "." carries a history of its own.
hid=$work/hid
mkdir -p "$hid/C" "$hid/.proxy"
echo a >"$hid/C/a.mov"
echo p >"$hid/.proxy/a_proxy.mov"
"$REF" create "$hid/.proxy" -h xxh64 >/dev/null 2>&1
"$REF" create "$hid" -h xxh64 >/dev/null 2>&1
check "a history in a hidden folder: found and read" agree "$hid" 0 pass
echo changed >"$hid/.proxy/a_proxy.mov"
check "a history in a hidden folder: a changed proxy" agree "$hid" 11 "size changed: .proxy/a_proxy.mov (8, was 2)"
"$PROBE" seal "$hid" >"$work/seal.out"
check "a history in a hidden folder: our seal names the changed proxy" \
    grep -q '"line":"  size changed: .proxy/a_proxy.mov (8, was 2)"' "$work/seal.out"
check "a history in a hidden folder: after our seal" agree "$hid" 11 "size changed: .proxy/a_proxy.mov (8, was 2)"

# --- Other chain forms -------------------------------------------------------

# A chain that names its generations "./NAME".
dotchain=$work/dotchain
mkdir -p "$dotchain/C"
echo a >"$dotchain/C/a.mov"
"$REF" create "$dotchain" -h xxh64 >/dev/null 2>&1
sed -i 's|<path>\([^<]*\)</path>|<path>./\1</path>|' "$dotchain/ascmhl/ascmhl_chain.xml"
check "a chain naming ./NAME: the schema takes it" quiet "$REF" xsd-chain "$dotchain/ascmhl/ascmhl_chain.xml"
check "a chain naming ./NAME: read" agree "$dotchain" 0 pass
check "a chain naming ./NAME: our generation joins it" agree "$dotchain" 0 pass
echo b >"$dotchain/C/b.mov"
check "a chain naming ./NAME: a new file" agree "$dotchain" 21 "not in the record: C/b.mov"

# A history of folders only: a new file and a folder gone are named.
fonly=$work/fonly
mkdir -p "$fonly/A/B" "$fonly/EMPTY"
"$REF" create "$fonly" -h md5 >/dev/null 2>&1
# Its verify of a folder without a file exits 20 ("could not find single file").
check "a history of folders only: a pass" agree "$fonly" 20 pass
check "a history of folders only: our generation in its algorithm" no_dh_error "$fonly" -h md5
echo n >"$fonly/A/new.mov"
rmdir "$fonly/EMPTY"
check "a history of folders only: a new file, a folder gone" \
    agree "$fonly" 21 "$(printf 'missing: EMPTY\nnot in the record: A/new.mov')"
exit $fail
