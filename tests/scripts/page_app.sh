#!/bin/bash
# The page in the real application under Xvfb: the page's own test script
# (TIRN_DIT_UI_TEST) drives it, a watcher in the shell's test harness checks
# what it shows and takes the pictures, and this script checks the files. The
# quit sheet shows the focus on its buttons after a click and after Tab.
# With root (a private mount namespace from run-isolated) it also offloads a
# tmpfs card to two tmpfs drives under /mnt, ejects it, checks a copy before
# and after one of its bytes changed, writes the day report, offloads one
# card to one drive, again to the same drive (still not safe to format) and
# then to another until it is safe to format, and
# offloads a dropped folder with quotes and spaces to a drive named <b>x"y;
# a drive on a disk image of the computer's own disk, an empty ascmhl
# folder, a reference to a folder's history alone and a seal over a history
# that is gone are each named for what they are.
# $1: the build folder.
set -eu
build=$1
out_name=page-app
source "$(dirname "$0")/../page/app/lib.sh"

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

# 2. The quit sheet after a click: the button that Enter presses shows the
# focus ring at once, and after each Tab (the test script's and a real one).
rm -rf "$work/logs"
mkdir -p "$work/logs"
printf '{"project": "Keys"}' >"$work/logs/app-settings.json"
run_case keys keys.ui keys.js
case_ok keys

need_mounts

# 3. Plugged to verdict, eject, check of a copy, history and day report.
rm -rf "$work/logs"
mkdir -p "$work/logs"
printf '{"project": "Show"}' >"$work/logs/app-settings.json"
card PAGECARD a
plug PAGEDRV1 128
plug PAGEDRV2 128
run_case offload offload.ui offload.js TIRN_DIT_TEST_MBPS=3
case_ok offload
[ "$(grep -c '"result":"PASS"' "$work/logs/ledger.jsonl" 2>/dev/null)" = 1 ] || fail "ledger: one PASS line"
for d in PAGEDRV1 PAGEDRV2; do
    roll=$(ls -d /mnt/$d/Show/$day/* 2>/dev/null | head -1)
    for f in "$roll"/*_report.txt "$roll"/*_files.csv "$roll"/*_tirndit.json "$roll/ascmhl/ascmhl_chain.xml"; do
        [ -f "$f" ] || fail "missing $f on $d"
    done
done
if mountpoint -q /mnt/PAGECARD; then fail "the card is still mounted after eject"; fi
have "$work/logs/day-reports/tirn-dit_$day.html" && have "$work/logs/day-reports/tirn-dit_$day.csv" || fail "day report files"
roll1=$(ls -d /mnt/PAGEDRV1/Show/$day/* | head -1)
[ "$(ls "$roll1/ascmhl" | grep -c '\.mhl$')" -ge 2 ] || fail "no in-place generation after the check: $(ls "$roll1/ascmhl")"

# 4. One byte of a copied clip changed: the next check fails.
clip=$(ls "$roll1"/DCIM/100MEDIA/*.MP4 | head -1)
printf 'X' | dd of="$clip" bs=1 seek=1000 conv=notrunc status=none
run_case recheck recheck.ui recheck.js
case_ok recheck

# 5. Two copies required, one drive at a time: the first offload is one copy,
# the second to the same drive under another roll is still one, the third
# to the other drive makes it two.
rm -rf "$work/logs"
mkdir -p "$work/logs"
printf '{"project": "Second", "minCopies": 2, "drives": {"SECDRV1": true, "SECDRV2": false}}' >"$work/logs/app-settings.json"
for m in /mnt/PAGECARD /mnt/PAGEDRV1 /mnt/PAGEDRV2; do umount "$m" 2>/dev/null || true; done
card SECCARD s
plug SECDRV1 128
plug SECDRV2 128
run_case second second.ui second.js
case_ok second
[ "$(grep -c '"result":"PASS"' "$work/logs/ledger.jsonl" 2>/dev/null)" = 3 ] || fail "second: three PASS lines"
for c in SECDRV1/Second/$day/A001 SECDRV1/Second/$day/A002 SECDRV2/Second/$day/A001; do
    have "/mnt/$c/ascmhl/ascmhl_chain.xml" || fail "second: no verified copy at /mnt/$c"
done
unplug /mnt/SECCARD /mnt/SECDRV1 /mnt/SECDRV2

# 6. Outside texts as text: a drive named <b>x"y, a dropped folder with
# quotes and spaces in its path; the folder offloads to that drive.
rm -rf "$work/logs"
mkdir -p "$work/logs"
printf '{"project": "Names", "minCopies": 1, "drives": {"<b>x\\"y": true}}' >"$work/logs/app-settings.json"
for m in /mnt/PAGECARD /mnt/PAGEDRV1 /mnt/PAGEDRV2; do umount "$m" 2>/dev/null || true; done
weird='/mnt/<b>x"y'
mkdir -p "$weird"
mount -t tmpfs -o size=128m names "$weird"
mounts+=("$weird")
plug PAGENAMES 32
mkdir -p "/mnt/PAGENAMES/it's a \"shoot\"/A 001/DCIM/100MEDIA"
head -c 300000 /dev/urandom >"/mnt/PAGENAMES/it's a \"shoot\"/A 001/DCIM/100MEDIA/C0001.MP4"
run_case names names.ui names.js
case_ok names
have "$weird/Names/$day/*/*_report.txt" || fail "names: no report set on the drive $weird"

# 7. Words where they were once untrue: a drive on a disk image kept on this
# computer's own disk; a folder whose ascmhl folder is empty; a history that
# names another by its folder alone; a seal over a history further down that
# is gone.
probe=$build/tests/core-probe
[ -x "$probe" ] || cmake --build "$build" --target core-probe >/dev/null
rm -rf "$work/logs"
mkdir -p "$work/logs"
printf '{"project": "Edges", "minCopies": 1, "drives": {"SYSIMG": true}}' >"$work/logs/app-settings.json"
umount "$weird" /mnt/PAGENAMES 2>/dev/null || true
card EDGECARD g
truncate -s 160M "$work/sysimg.img"
mkfs.ext4 -q -F -L SYSIMG "$work/sysimg.img"
mkdir -p /mnt/SYSIMG
mount -o loop "$work/sysimg.img" /mnt/SYSIMG
mounts+=(/mnt/SYSIMG)
plug EDGES 16
mkdir -p /mnt/EDGES/empty/ascmhl /mnt/EDGES/gone/A /mnt/EDGES/slash/B
for f in empty/a.mov gone/b.mov gone/A/a.mov slash/c.mov slash/B/d.mov; do head -c 2000 /dev/urandom >"/mnt/EDGES/$f"; done
for f in gone/A gone slash/B slash; do "$probe" seal "/mnt/EDGES/$f" >/dev/null; done
rm -rf /mnt/EDGES/gone/A/ascmhl /mnt/EDGES/slash/B/ascmhl
# The reference to B's generation names B's history folder alone; the chain
# takes the generation's new identifier, so that the history still proves.
python3 - /mnt/EDGES/slash <<'PY'
import glob, hashlib, re, sys
root = sys.argv[1]
def c4(data):
    n, digits = int.from_bytes(hashlib.sha512(data).digest(), 'big'), ''
    while n:
        n, r = divmod(n, 58)
        digits = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'[r] + digits
    return 'c4' + digits.rjust(88, '1')
gen = sorted(glob.glob(root + '/ascmhl/*.mhl'))[-1]
old = open(gen, 'rb').read()
new = re.sub(rb'<path>B/ascmhl/[^<]+</path>', b'<path>B/ascmhl/</path>', old)
assert new != old, 'no reference to B'
chain = root + '/ascmhl/ascmhl_chain.xml'
text = open(chain).read()
assert c4(old) in text, 'the chain does not name the generation'
open(gen, 'wb').write(new)
open(chain, 'w').write(text.replace(c4(old), c4(new)))
PY
run_case edges cards.ui edges.js
case_ok edges

finish
