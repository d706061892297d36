#!/bin/bash
# The page in the real application under Xvfb: two cards, the second queued
# behind the first; a close request during the offload is held and shows the
# quit sheet; "keep going" lets both pass, "stop and quit" ends the program
# with 0 and nothing passed. Needs root in a private mount namespace.
# $1: the build folder.
set -eu
build=$1
out_name=page-queue
source "$(dirname "$0")/../page/app/lib.sh"
need_mounts
plug QDRV1 128
plug QDRV2 128

# 1. Two cards, the second queued; a close request is held; keep going.
rm -rf "$work/logs" /mnt/QDRV1/* /mnt/QDRV2/*
mkdir -p "$work/logs"
printf '{"project": "Queue", "drives": {"QDRV1": true, "QDRV2": true}}' >"$work/logs/app-settings.json"
card QCARD1 b
card QCARD2 c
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

finish
