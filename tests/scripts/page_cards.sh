#!/bin/bash
# The page in the real application under Xvfb, with cards as a DIT meets
# them. Two cards whose clips carry one reel name and a third with another
# are each offered a roll of their own, the second saying why, and all three
# pass queued. A seal of a folder in which a clip changed and another went
# missing since its history is a warning naming both, and a check of two
# rolls says which roll of how many. A card pulled during its copy, and one
# pulled during its clip check, keep their tiles: name, camera, size and
# files, with "card removed". Another card put in where a card safe to
# format was, alike to the system in device number and UUID, gets a tile of
# its own. A card pulled during its copy and put back under another device
# number takes back its own tile and roll, and a ticked drive given a Sound
# folder stays a drive. Without udev, a ticked drive given a Sound folder
# stays a drive across a restart, and a hidden card's tile leaves no role
# to the next card on its device. Pictures in build/test-output/page-cards.
# Needs root in a private mount namespace. $1: the build folder.
set -eu
build=$1
out_name=page-cards
source "$(dirname "$0")/../page/app/lib.sh"
need_mounts
probe=$build/tests/core-probe
[ -x "$probe" ] || cmake --build "$build" --target core-probe >/dev/null

# Loop devices are let go by the images they hold, at the end: a number
# this script let go of before may be another test's by then.
images=()
detach_images() {
    local img l
    for img in "${images[@]}"; do
        for l in $(losetup -n -O NAME -j "$img" 2>/dev/null); do losetup -d "$l" 2>/dev/null || true; done
    done
}
bytes() {  # bytes SEED COUNT: COUNT bytes that SEED always gives alike
    python3 -c "import random,sys; random.seed('$1'); sys.stdout.buffer.write(random.randbytes($2))"
}
reelcard() {  # reelcard NAME REEL FILES SIZE: FILES clips of SIZE bytes whose names carry REEL
    plug "$1" 64
    mkdir -p "/mnt/$1/${2}R1AB"
    for i in $(seq 1 "$3"); do bytes "$1$i" "$4" >"/mnt/$1/${2}R1AB/${2}C00${i}_261214_R1AB.mxf"; done
}
fresh_logs() {  # fresh_logs PROJECT DRIVE...: an empty ledger, the drives ticked
    local project=$1 ticks='' d
    shift
    rm -rf "$work/logs"
    mkdir -p "$work/logs"
    for d in "$@"; do ticks="$ticks${ticks:+, }\"$d\": true"; done
    printf '{"project": "%s", "drives": {%s}}' "$project" "$ticks" >"$work/logs/app-settings.json"
}
# pull_when_asked NAME CARD PID: pulls the card (a lazy unmount, as a card
# leaves a reader while files on it are open) once the watcher of case NAME
# says so, or gives up when the program has ended.
pull_when_asked() {
    while kill -0 "$3" 2>/dev/null; do
        if grep -qs '"pull"' "$work/$1/out"; then
            umount -l "/mnt/$2"
            return 0
        fi
        sleep 0.1
    done
}

# asked NAME WORD PID: waits until the watcher of case NAME reports WORD;
# fails when the program has ended first.
asked() {
    while kill -0 "$3" 2>/dev/null; do
        grep -qs "\"$2\"" "$work/$1/out" && return 0
        sleep 0.1
    done
    return 1
}

# 1. Reels: RX and RY both carry B002, RZ carries B003.
plug CDRV1 256
plug CDRV2 256
reelcard RX B002 2 1000000
reelcard RY B002 2 1000000
reelcard RZ B003 2 1000000
fresh_logs Reels CDRV1 CDRV2
run_case reels cards.ui reels.js
case_ok reels
rolls=$(grep '"result":"PASS"' "$work/logs/ledger.jsonl" 2>/dev/null | grep -o '"roll":"[^"]*"' | sort | uniq | wc -l)
[ "$rolls" = 3 ] || fail "reels: $rolls distinct rolls passed, not 3"
for roll in B002 B003; do
    grep '"result":"PASS"' "$work/logs/ledger.jsonl" | grep -q "\"roll\":\"$roll\"" || fail "reels: no PASS line for $roll"
done
if mountpoint -q /mnt/RX; then fail "reels: RX is still mounted after its eject"; fi
unplug /mnt/RY /mnt/RZ

# 2. A seal over a history that no longer matches: one clip changed, one gone.
# Then a check of a folder holding two sealed rolls.
plug SEALW 32
mkdir -p /mnt/SEALW/B004R1AB
for i in 1 2 3; do bytes "seal$i" 2000000 >"/mnt/SEALW/B004R1AB/B004C00${i}_261214_R1AB.mxf"; done
"$probe" seal /mnt/SEALW >/dev/null
bytes changed 2000000 >/mnt/SEALW/B004R1AB/B004C001_261214_R1AB.mxf
rm /mnt/SEALW/B004R1AB/B004C002_261214_R1AB.mxf
plug TWOROLLS 32
for roll in A001 A002; do
    mkdir -p "/mnt/TWOROLLS/Show/$roll"
    bytes "$roll" 3000000 >"/mnt/TWOROLLS/Show/$roll/${roll}C001_261214_R1AB.mxf"
    "$probe" seal "/mnt/TWOROLLS/Show/$roll" >/dev/null
done
fresh_logs Seals CDRV1
run_case sealwarn cards.ui sealwarn.js
case_ok sealwarn
[ "$(ls /mnt/SEALW/ascmhl | grep -c '\.mhl$')" = 2 ] || fail "sealwarn: the second generation is not there"
unplug /mnt/SEALW /mnt/TWOROLLS

# 3. A card pulled during its copy: six clips, 36.0 MB, copied at 2 MB/s.
rm -rf /mnt/CDRV1/* /mnt/CDRV2/*
reelcard PULLCARD A003 6 6000000
fresh_logs Pulls CDRV1 CDRV2
run_case pull cards.ui pull.js TIRN_DIT_TEST_MBPS=2 &
runner=$!
pull_when_asked pull PULLCARD "$runner"
wait "$runner"
case_ok pull
if grep -qs '"result":"PASS"' "$work/logs/ledger.jsonl"; then fail "pull: a card pulled during its copy passed"; fi

umount /mnt/PULLCARD 2>/dev/null || true

# 4. A card pulled during its clip check: six real clips, each opened slowly
# (as on a slow card) so that the clip check lasts long enough to pull it.
if command -v ffmpeg >/dev/null; then
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=1 \
        -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/clip.mp4"
    mkdir -p "$work/slowbin"
    printf '#!/bin/sh\nsleep 1\nexec /usr/bin/ffprobe "$@"\n' >"$work/slowbin/ffprobe"
    chmod +x "$work/slowbin/ffprobe"
    plug CLIPCARD 16
    mkdir -p /mnt/CLIPCARD/DCIM/100MEDIA
    for i in $(seq 1 6); do cp "$work/clip.mp4" "/mnt/CLIPCARD/DCIM/100MEDIA/C000$i.MP4"; done
    rm -rf /mnt/CDRV1/* /mnt/CDRV2/*
    fresh_logs PullClips CDRV1 CDRV2
    run_case pullclips pullclips.ui pull.js PATH="$work/slowbin:$PATH" &
    runner=$!
    pull_when_asked pullclips CLIPCARD "$runner"
    wait "$runner"
    case_ok pullclips
    [ "$(grep -c '"result":"PASS"' "$work/logs/ledger.jsonl" 2>/dev/null)" = 1 ] || fail "pullclips: the copies lost their verdict"
else
    echo "skipped pullclips: needs ffmpeg"
fi

# 5. Another card in the reader of one already safe to format, alike to the
# system in device number and file-system UUID: the same loop device, a file
# system of the same UUID (a cloned card).
mkdir -p "$work/imgs"
mount -t tmpfs -o size=80m imgs "$work/imgs"
mounts+=("$work/imgs")
swap_uuid=5eed0001-0000-4000-8000-000000000001
truncate -s 32M "$work/imgs/card.img"
mkfs.ext4 -q -F -U "$swap_uuid" -L SWAP "$work/imgs/card.img"
swap_loop=$(losetup -f --show "$work/imgs/card.img")
images+=("$work/imgs/card.img")
trap 'umount /mnt/SWAP "$work/fill" 2>/dev/null || true; detach_images; cleanup' EXIT
clips() {  # clips SEED: three clips on the card, written whole before it goes into the reader
    mkdir -p "$work/fill"
    mount "$swap_loop" "$work/fill"
    mkdir -p "$work/fill/DCIM/100MEDIA"
    for i in 1 2 3; do bytes "$1$i" 1000000 >"$work/fill/DCIM/100MEDIA/C000$i.MP4"; done
    umount "$work/fill"
}
clips first
cp "$work/imgs/card.img" "$work/imgs/first.img"
mkdir -p /mnt/SWAP
mount "$swap_loop" /mnt/SWAP
mounts+=(/mnt/SWAP)
rm -rf /mnt/CDRV1/* /mnt/CDRV2/*
fresh_logs Swaps CDRV1 CDRV2
run_case swap cards.ui swap.js &
runner=$!
if asked swap pull "$runner"; then
    unplug /mnt/SWAP
    if asked swap other "$runner"; then
        again mkfs.ext4 -q -F -U "$swap_uuid" -L SWAP "$swap_loop"
        clips other
        mount "$swap_loop" /mnt/SWAP
        if asked swap out "$runner"; then
            unplug /mnt/SWAP
            if asked swap back "$runner"; then
                again dd if="$work/imgs/first.img" of="$swap_loop" bs=1M conv=fsync status=none
                mount "$swap_loop" /mnt/SWAP
            fi
        fi
    fi
fi
wait "$runner"
case_ok swap
umount /mnt/SWAP 2>/dev/null || true

# 6. An ARRI-style card of reel D005 on exFAT through exfat-fuse, pulled
# during its copy and put back in a reader that comes back as another
# device (another loop device, so another device number); before it, the
# second ticked drive is given a top-level Sound folder.
images+=("$work/imgs/back.img")
trap 'umount /mnt/SWAP "$work/fill" /mnt/FUSECARD 2>/dev/null || true; detach_images; cleanup' EXIT
truncate -s 48M "$work/imgs/back.img"
mkfs.exfat -n FUSECARD "$work/imgs/back.img" >/dev/null
back_loop=$(losetup -f --show "$work/imgs/back.img")
mkdir -p "$work/fill" /mnt/FUSECARD
mount.exfat-fuse "$back_loop" "$work/fill" 2>/dev/null
mkdir -p "$work/fill/D005R1AB"
for i in 1 2 3 4; do bytes "back$i" 3000000 >"$work/fill/D005R1AB/D005C00${i}_261215_R1AB.mxf"; done
umount "$work/fill"
mount.exfat-fuse -o ro "$back_loop" /mnt/FUSECARD 2>/dev/null
mounts+=(/mnt/FUSECARD)
rm -rf /mnt/CDRV1/* /mnt/CDRV2/*
fresh_logs Backs CDRV1 CDRV2
run_case back cards.ui back.js TIRN_DIT_TEST_MBPS=1 &
runner=$!
if asked back sound "$runner"; then
    mkdir /mnt/CDRV2/Sound
    if asked back pull "$runner"; then
        umount -l /mnt/FUSECARD
        losetup -d "$back_loop"
        if asked back back "$runner"; then
            # The same card in another reader: never the device number it had.
            again=$(losetup -f --show "$work/imgs/back.img")
            while [ "$again" = "$back_loop" ]; do again=$(losetup -f --show "$work/imgs/back.img"); done
            mount.exfat-fuse -o ro "$again" /mnt/FUSECARD 2>/dev/null
        fi
    fi
fi
wait "$runner"
case_ok back
passes=$(grep '"result":"PASS"' "$work/logs/ledger.jsonl" 2>/dev/null || true)
[ "$(printf '%s' "$passes" | grep -c '"roll":"D005"')" = 1 ] || fail "back: not one PASS line for D005"
printf '%s' "$passes" | grep -q '"camera":"ARRI or Sony (MXF)"' || fail "back: the ledger does not name the camera"
for d in CDRV1 CDRV2; do
    have "/mnt/$d/Backs/$day/D005/ascmhl/ascmhl_chain.xml" || fail "back: no verified copy of D005 on $d"
done
[ -d /mnt/CDRV2/Sound ] || fail "back: the Sound folder is gone"

# 7. Where udev does not run (its database and links hidden here where there
# are any), ext4 volumes are known by what the kernel tells of their file
# systems. A ticked drive RAID_B keeps its place across a restart after it
# got a Sound folder; a card whose tile was hidden leaves no role behind for
# the next card on its device.
[ -d /run/udev ] && mount -t tmpfs -o size=1m noudev /run/udev
[ -d /dev/disk ] && mount -t tmpfs -o size=1m noudev /dev/disk
mkdir -p "$work/ids"
mount -t tmpfs -o size=160m ids "$work/ids"
mounts+=("$work/ids")
images+=("$work/ids/raid.img" "$work/ids/camx.img")
trap 'umount /mnt/SWAP "$work/fill" /mnt/FUSECARD /mnt/RAID_B /mnt/CAMX 2>/dev/null || true; detach_images; cleanup' EXIT
truncate -s 64M "$work/ids/raid.img"
mkfs.ext4 -q -F -L RAID_B "$work/ids/raid.img"
truncate -s 32M "$work/ids/camx.img"
raid_loop=$(losetup -f --show "$work/ids/raid.img")
camx_loop=$(losetup -f --show "$work/ids/camx.img")
camcard() {  # camcard SEED: a new file system on CAMX's device, with three clips
    again mkfs.ext4 -q -F -L CAMX "$camx_loop"
    mkdir -p "$work/fill"
    mount "$camx_loop" "$work/fill"
    mkdir -p "$work/fill/DCIM/100MEDIA"
    for i in 1 2 3; do bytes "$1$i" 500000 >"$work/fill/DCIM/100MEDIA/C000$i.MP4"; done
    umount "$work/fill"
}
camcard camx1
mkdir -p /mnt/RAID_B /mnt/CAMX
mount "$raid_loop" /mnt/RAID_B
mount "$camx_loop" /mnt/CAMX
mounts+=(/mnt/RAID_B /mnt/CAMX)
fresh_logs Idents RAID_B
run_case ident1 cards.ui ident1.js
case_ok ident1
mkdir /mnt/RAID_B/Sound
unplug /mnt/CAMX
camcard camx2
mount "$camx_loop" /mnt/CAMX
run_case ident2 cards.ui ident2.js
case_ok ident2
unplug /mnt/RAID_B /mnt/CAMX

finish
