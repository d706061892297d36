# Shared by the page's application tests (tests/scripts/page_app.sh and
# page_queue.sh): Xvfb, the shell's test harness with the page's test script,
# tmpfs cards and drives under /mnt. Source it with build=$1 and out_name set.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
app=$here/page/app
harness=$build/desktop/shell-harness
# The build makes it (make test builds everything first); build it here only
# when it is missing, so that two of these tests never build at once.
[ -x "$harness" ] || cmake --build "$build" --target shell-harness >/dev/null
out=$build/test-output/$out_name
mkdir -p "$out"
rm -f "$out"/*.png
work=$(mktemp -d)
[ -n "${PAGE_APP_KEEP:-}" ] && echo "work folder: $work"
xpid=
mounts=()
cleanup() {
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
    # The mount points stay: removing one would detach a mount another run made
    # there in its own namespace.
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
    [ -n "${PAGE_APP_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
export HOME=$work USER=tester TIRN_TEST_OUT=$out TIRN_DIT_STALL_SECS=20
# Xvfb has no graphics processor: WebKit's drawing on it goes through Mesa's
# software rasteriser, whose threads have crashed the page's process under
# load (the window then loads the page again and the case starts over). The
# page is drawn without layers on the processor instead: what it shows and
# does is the same.
export WEBKIT_DISABLE_COMPOSITING_MODE=1

failures=0
passed=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# A roll's day folder is named by the day its offload started, so a run that
# passes midnight has folders of two days: paths name any day with $day.
day='[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
have() { compgen -G "$1" >/dev/null; }  # have PATTERN: something matches

# run_case NAME UI WATCHER [ENV...]: runs the harness with its own logs folder.
run_case() {
    local name=$1 ui=$2 watcher=$3
    shift 3
    mkdir -p "$work/$name"
    set +e
    local t0=$SECONDS
    env TIRN_DIT_LOGS="$work/logs" TIRN_DIT_UI_TEST="$app/$ui" "$@" \
        timeout 300 "$harness" "$app/prelude.js" "$here/page/layout.js" "$app/$watcher" >"$work/$name/out" 2>"$work/$name/err"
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


plug() {  # plug NAME SIZE_MB: a tmpfs volume at /mnt/NAME
    mkdir -p "/mnt/$1"
    mount -t tmpfs -o "size=${2}m" "$1" "/mnt/$1"
    mounts+=("/mnt/$1")
}
# unplug MOUNT...: unmounts volumes the program may still be reading (its
# tile's details, a look at a card's identity, a clip probe it started that
# outlives it), tried again until those reads are over, as a user tries
# again when the system says a card is busy; what holds one is shown the
# first time it is busy.
unplug() {
    local m i
    for m in "$@"; do
        for i in $(seq 600); do
            umount "$m" 2>/dev/null && continue 2
            [ "$i" = 1 ] && { echo "busy: $m"; fuser -vm "$m" 2>&1 || true; }
            sleep 0.1
        done
        umount "$m"
    done
}
again() {  # again CMD...: a command on a device the system still holds (a pulled card's last reads, a sandbox's copy of the mount), tried again until it is let go
    local i
    for i in $(seq 600); do
        "$@" 2>/dev/null && return 0
        [ "$i" = 1 ] && echo "busy: $*"
        sleep 0.1
    done
    "$@"
}
card() {  # card NAME SEED [TIME]: a card with a top-level DCIM folder and three clips, made at TIME when given
    plug "$1" 32
    mkdir -p "/mnt/$1/DCIM/100MEDIA"
    for i in 1 2 3; do
        python3 -c "import random,sys; random.seed('$2$i'); sys.stdout.buffer.write(random.randbytes(1000000))" >"/mnt/$1/DCIM/100MEDIA/C000$i.MP4"
        if [ -n "${3:-}" ]; then touch -d "$3" "/mnt/$1/DCIM/100MEDIA/C000$i.MP4"; fi
    done
}
finish() {
    echo "pictures in $out"
    echo "$passed passed, $failures failed"
    [ "$failures" = 0 ]
    exit
}
# Mounting needs root in a private mount namespace (tests/support/run-isolated).
need_mounts() {
    mkdir -p "$work/probe"
    if [ "$(id -u)" != 0 ] || [ -z "${TIRN_ISOLATED:-}" ] || ! mount -t tmpfs -o size=1m none "$work/probe" 2>/dev/null; then
        echo "skipped: the offload cases need root in a private mount namespace (tests/support/run-isolated)"
        finish
    fi
    umount "$work/probe"
}
