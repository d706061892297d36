#!/bin/bash
# core-probe hash agrees with the reference tools, block by block.
set -euo pipefail
PROBE="$1/tests/core-probe"
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
fail=0

for size in 0 1 8388608 8388609 20971521; do
  f="$dir/f$size"
  head -c "$size" /dev/urandom > "$f"
  for row in "xxh64:xxhsum -H1" "xxh3:xxhsum -H3" "xxh128:xxhsum -H2" "md5:md5sum" "sha1:sha1sum"; do
    alg=${row%%:*}; ref=${row#*:}
    want=$($ref "$f" | awk '$1 ~ /^XXH3/ { print $NF; next } { print $1 }')
    out=$("$PROBE" hash "$alg" "$f")
    got=$(echo "$out" | tail -1 | sed -n 's/.*"digest":"\([0-9a-f]*\)".*/\1/p')
    if [ "$got" != "$want" ]; then echo "FAIL $alg size $size: $got != $want"; fail=1; fi
    echo "$out" | tail -1 | grep -q "\"bytes\":$size[,}]" || { echo "FAIL bytes $alg $size"; fail=1; }
  done
  reads=$(echo "$out" | sed -n 's/^{"read":\([0-9]*\)}$/\1/p' | paste -sd, -)
  case $size in
    0) want="" ;; 1) want="1" ;; 8388608) want="8388608" ;;
    8388609) want="8388608,1" ;; 20971521) want="8388608,8388608,4194305" ;;
  esac
  [ "$reads" = "$want" ] || { echo "FAIL reads for $size: [$reads] != [$want]"; fail=1; }
done

# Errors and usage.
out=$("$PROBE" hash xxh64 "$dir/missing" || true)
[ "$out" = '{"error":"No such file or directory"}' ] || { echo "FAIL missing: $out"; fail=1; }
set +e
"$PROBE" hash nope "$dir/f1" 2>/dev/null; [ $? = 2 ] || { echo "FAIL usage status"; fail=1; }
"$PROBE" hash xxh64 "$dir/missing" >/dev/null; [ $? = 1 ] || { echo "FAIL error status"; fail=1; }
set -e

if [ $fail = 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; exit 1; fi
