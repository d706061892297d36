# The common start of the script tests that take the ASC's reference tool as
# a judge; sourced with the build folder as $1. Sets PROBE and REF, skips the
# script when the tool is absent (fails when TIRN_SHARED_REQUIRED=1), makes
# a work folder that goes at exit with every mount listed in `mounts`, and
# gives `check WHAT CONDITION...` (one line per case; a failure sets `fail`)
# and `ref_status DIR` (the tool's verify exit status, its output in
# $work/ref.out).
set -uo pipefail
PROBE="$1/tests/core-probe"
REF="${TIRN_SHARED_DIR:-}/tools/ascmhl-ref"
if [ ! -x "$REF" ]; then
    if [ "${TIRN_SHARED_REQUIRED:-0}" != 0 ]; then
        echo "FAIL: $REF is missing, and TIRN_SHARED_DIR names its folder"
        exit 1
    fi
    echo "skipped: the reference-tool cases ($REF is missing); set TIRN_SHARED_DIR to the folder of outside reference files"
    exit 0
fi
work=$(mktemp -d)
mounts=()
cleanup() {
    # The mount points stay: removing one would detach a mount another run made
    # there in its own namespace.
    for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
export TMPDIR=$work TIRN_DIT_LOGS=$work/logs
fail=0
check() {  # check WHAT CONDITION...: one line per case
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}
ref_status() { "$REF" verify "$1" >"$work/ref.out" 2>&1; echo $?; }
