#!/bin/sh
# Every reader of outside files under libFuzzer for a short while each.
# $1 is the build folder; the fuzz build lives inside it.
set -eu
FUZZ_BUILD="$1/fuzz" exec "$(dirname "$0")/../../scripts/fuzz" "${FUZZ_SECONDS:-5}"
