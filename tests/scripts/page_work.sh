#!/bin/bash
# The page in the real application under Xvfb while work runs: a card of
# many real clips shows its clip check moving after the verify, and a stop
# ends it with the copies' verdict; an empty roll names its blocker; a stop
# during the copy leaves rows that say where each drive ended; a check says
# "All 1 copy checks out."; a close request during a seal shows the seal's
# words, and quitting leaves the seal unfinished. Pictures of the running,
# not-yet and check views at 990 and 1180 px. Needs root in a private mount
# namespace. $1: the build folder.
set -eu
build=$1
out_name=page-work
source "$(dirname "$0")/../page/app/lib.sh"
need_mounts
command -v ffmpeg >/dev/null || { echo "skipped: needs ffmpeg"; finish; }

# Volumes beside the cards and drives, so that the check view's drive
# buttons take more than one line.
for n in SHUTTLE_B SHUTTLE_C BACKUP_D RAID_E; do plug "$n" 8; done
plug SEALME 8
truncate -s 16G /mnt/SEALME/big.bin  # sparse: takes no room, long to hash

# 1. 120 real clips on one drive of two required. Every probe waits a little
# first, as on a slow card, so that the check lasts long enough to watch.
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=1 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/clip.mp4"
mkdir -p "$work/slowbin"
printf '#!/bin/sh\nsleep 0.4\nexec /usr/bin/ffprobe "$@"\n' >"$work/slowbin/ffprobe"
chmod +x "$work/slowbin/ffprobe"
plug CLIPCARD 16
mkdir -p /mnt/CLIPCARD/DCIM/100MEDIA
for i in $(seq 1 120); do cp "$work/clip.mp4" "/mnt/CLIPCARD/DCIM/100MEDIA/C$(printf '%04d' "$i").MP4"; done
plug CLIPDRV 128
rm -rf "$work/logs"
mkdir -p "$work/logs"
printf '{"project": "Clips", "minCopies": 2, "drives": {"CLIPDRV": true}}' >"$work/logs/app-settings.json"
run_case clips clips.ui clips.js PATH="$work/slowbin:$PATH"
case_ok clips
[ "$(grep -c '"result":"PASS"' "$work/logs/ledger.jsonl" 2>/dev/null)" = 1 ] || fail "clips: the verdict did not stand"
grep -qs 'clip check stopped: ' /mnt/CLIPDRV/Clips/*/A001/A001_report.txt || fail "clips: the report does not name the clips not opened"
unplug /mnt/CLIPCARD

# 2. The empty-roll blocker, the running rail, a stop during the copy and the
# check view's buttons. The second drive stops answering at its first write
# and the stall limit outlasts the case, so the copy is still running
# whenever the stop comes, however long the pictures before it take.
plug STOPCARD 32
mkdir -p /mnt/STOPCARD/DCIM/100MEDIA
for i in 1 2 3; do head -c 4000000 /dev/urandom >"/mnt/STOPCARD/DCIM/100MEDIA/C000$i.MP4"; done
plug STOPDRV1 128
plug STOPDRV2 128
printf '{"project": "Stops", "drives": {"STOPDRV1": true, "STOPDRV2": true}}' >"$work/logs/app-settings.json"
run_case stop stop.ui stop.js TIRN_DIT_TEST_FREEZE=STOPDRV2 TIRN_DIT_STALL_SECS=3600
case_ok stop
unplug /mnt/STOPCARD

# 3. A check of the copy of case 1, then a seal with a close request during it.
run_case seal seal.ui seal.js
case_ok seal
[ "$(ls /mnt/SEALME/ascmhl 2>/dev/null | grep -c '\.mhl$')" = 1 ] || fail "seal: no generation written"

# 4. Quitting during a seal ends the program with 0 and writes no generation.
run_case sealquit sealquit.ui seal.js
case_ok sealquit
if grep -q '"sealed"' "$work/sealquit/out"; then fail "sealquit: the watcher saw the seal end"; fi
[ "$(ls /mnt/SEALME/ascmhl 2>/dev/null | grep -c '\.mhl$')" = 1 ] || fail "sealquit: a generation was written"

finish
