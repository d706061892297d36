#!/bin/bash
# The page in the real application under Xvfb: two cards, the second queued
# behind the first; a close request during the offload is held and shows the
# quit sheet; "keep going" lets both pass, "stop and quit" ends the program
# with 0 and nothing passed. A sound card beside a camera card whose clips
# carry the next roll is never offered that roll, and both pass; offered
# again, it keeps its roll. Two cards alike in file names, sizes and times
# but not in bytes, offloaded one after the other, are two cards: both pass.
# Needs root in a private mount namespace.
# $1: the build folder.
set -eu
build=$1
out_name=page-queue
source "$(dirname "$0")/../page/app/lib.sh"
need_mounts
plug QDRV1 128
plug QDRV2 128

# 1. Two cards, the second queued; a close request is held; keep going. The
# cards differ in their times, which is what tells them apart before a byte
# of them is read.
rm -rf "$work/logs" /mnt/QDRV1/* /mnt/QDRV2/*
mkdir -p "$work/logs"
printf '{"project": "Queue", "drives": {"QDRV1": true, "QDRV2": true}}' >"$work/logs/app-settings.json"
card QCARD1 b '2026-12-01 10:00:01'
card QCARD2 c '2026-12-01 10:00:02'
run_case queue queue.ui queue.js TIRN_DIT_TEST_MBPS=2
case_ok queue
[ "$(grep -c '"result":"PASS"' "$work/logs/ledger.jsonl" 2>/dev/null)" = 2 ] || fail "queue: two PASS lines"

# 2. The same, but stop and quit: the program ends with 0 and nothing passed.
rm -rf "$work/logs" /mnt/QDRV1/* /mnt/QDRV2/*
mkdir -p "$work/logs"
printf '{"project": "Quit", "drives": {"QDRV1": true, "QDRV2": true}}' >"$work/logs/app-settings.json"
run_case quit quit.ui queue.js TIRN_DIT_TEST_MBPS=1
case_ok quit
if grep -q '"cards"' "$work/quit/out"; then fail "quit: the watcher saw the end"; fi
if grep -qs '"result":"PASS"' "$work/logs/ledger.jsonl"; then fail "quit: a PASS line"; fi

# 3. Rolls: the ledger's last roll is A005; the camera card's clips carry
# A006; the sound card (a dropped folder) carries no reel name.
unplug /mnt/QCARD1 /mnt/QCARD2
rm -rf "$work/logs" /mnt/QDRV1/* /mnt/QDRV2/*
mkdir -p "$work/logs"
printf '{"project": "Rolls", "drives": {"QDRV1": true, "QDRV2": true}}' >"$work/logs/app-settings.json"
old=/mnt/OLD/Rolls/2026-12-01/A005
printf '{"bytes":1,"camera":"Unknown","date":"2026-12-01","dests":["%s"],"end_local":"2026-12-01 10:00:00","files":1,"fingerprint":"00000000000000ff","hash":"xxh64","legacy_fingerprint":"00000000000000fe","project":"Rolls","result":"PASS","roll":"A005","tool":"tirn-dit 2.1.1","verified":["%s"]}\n' "$old" "$old" >"$work/logs/ledger.jsonl"
plug RARRI 32
mkdir -p /mnt/RARRI/A006R1AB
for i in 1 2 3 4; do head -c 1000000 /dev/urandom >"/mnt/RARRI/A006R1AB/A006C00${i}_261214_R1AB.mxf"; done
plug RSOUND 16
mkdir -p /mnt/RSOUND/take
for i in 1 2; do head -c 300000 /dev/urandom >"/mnt/RSOUND/take/ZOOM000$i.WAV"; done
run_case rolls rolls.ui rolls.js TIRN_DIT_TEST_MBPS=1
case_ok rolls
for roll in A006 A007; do
    [ "$(grep '"result":"PASS"' "$work/logs/ledger.jsonl" | grep -c "\"roll\":\"$roll\"")" = 1 ] || fail "rolls: no PASS line for $roll"
    for d in QDRV1 QDRV2; do
        have "/mnt/$d/Rolls/$day/$roll/ascmhl/ascmhl_chain.xml" || fail "rolls: no verified copy of $roll on $d"
    done
done
cat /mnt/QDRV1/Rolls/$day/A006/A006_files.csv 2>/dev/null | grep -q 'A006C001_261214_R1AB.mxf' || fail "rolls: A006 is not the camera card"

# 4. Two cards alike in file names, sizes and times (to the second), other
# bytes: the second, offloaded once the first is safe and with the first's
# verified copies on the drives, is another card and passes too.
unplug /mnt/RARRI /mnt/RSOUND
rm -rf "$work/logs" /mnt/QDRV1/* /mnt/QDRV2/*
mkdir -p "$work/logs"
printf '{"project": "Alike", "drives": {"QDRV1": true, "QDRV2": true}}' >"$work/logs/app-settings.json"
card ACARD1 d '2026-12-01 11:00:00'
card ACARD2 e '2026-12-01 11:00:00'
run_case alike alike.ui alike.js
case_ok alike
[ "$(grep -c '"result":"PASS"' "$work/logs/ledger.jsonl" 2>/dev/null)" = 2 ] || fail "alike: two PASS lines"
for c in ACARD1 ACARD2; do
    for d in QDRV1 QDRV2; do
        found=
        for roll in /mnt/$d/Alike/$day/*/; do
            if cmp -s "/mnt/$c/DCIM/100MEDIA/C0002.MP4" "$roll/DCIM/100MEDIA/C0002.MP4"; then found=1; fi
        done
        [ -n "$found" ] || fail "alike: no copy of $c on $d"
    done
done

finish
