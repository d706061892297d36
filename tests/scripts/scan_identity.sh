#!/bin/bash
# Both card identities of `core-probe scan` agree with an independent
# computation (find, sort, stat, xxhsum, sha256sum) on generated trees.
# $1: the build folder.
set -euo pipefail
PROBE="$1/tests/core-probe"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export LC_ALL=C
fail=0

# Names chosen so that byte order, "/" against "-" and ".", prefixes and
# non-ASCII UTF-8 all matter.
names=("A001" "A001-x" "A001.x" "a" "ab" "b c" "Z" "_z" "~t" "é" "e" "CLIP.MXF" "clip.mov" "1")

make_tree() {  # dir depth
  local dir=$1 depth=$2 n i name
  mkdir -p "$dir"
  n=$((RANDOM % 6 + 4))
  for ((i = 0; i < n; i++)); do
    name=${names[RANDOM % ${#names[@]}]}
    [ -e "$dir/$name" ] && continue
    if [ "$depth" -lt 3 ] && [ $((RANDOM % 3)) -eq 0 ]; then
      make_tree "$dir/$name" $((depth + 1))
    else
      head -c $((RANDOM % 5000)) /dev/urandom > "$dir/$name"
      touch -d "@$((1500000000 + RANDOM * 1000 + RANDOM)).$((RANDOM % 1000))" "$dir/$name"
    fi
  done
}

# Lines "path\0size\0whole seconds\n" of the files that find lists.
lines() {  # find arguments, with -printf's %P or %f prefix as the first
  local prefix=$1; shift
  find "$@" -type f -printf "$prefix\\0%s\\0%T@\\n" | sed 's/\.[0-9]*$//'
}

legacy_visit() {  # root relative-folder ("" for the root)
  local root=$1 d=$2 dir name
  dir=$root${d:+/$d}
  lines "${d:+$d/}%f" "$dir" -mindepth 1 -maxdepth 1 | sort
  while IFS= read -r name; do
    legacy_visit "$root" "${d:+$d/}$name"
  done < <(find "$dir" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
}

for seed in 1 2 3; do
  RANDOM=$seed
  root="$work/card$seed"
  make_tree "$root" 0

  want_fp=$(lines "%P" "$root" | sort | xxhsum -H2 | cut -c1-16)
  want_legacy=$(legacy_visit "$root" "" | sha256sum | cut -c1-16)

  out=$("$PROBE" scan "$root" | tail -1)
  got_fp=$(echo "$out" | sed -n 's/.*"fingerprint":"\([0-9a-f]*\)".*/\1/p')
  got_legacy=$(echo "$out" | sed -n 's/.*"legacy_fingerprint":"\([0-9a-f]*\)".*/\1/p')
  files=$(echo "$out" | grep -o '"mtime_nanos"' | wc -l)
  if [ "$got_fp" != "$want_fp" ]; then echo "FAIL seed $seed fingerprint: $got_fp != $want_fp"; fail=1; fi
  if [ "$got_legacy" != "$want_legacy" ]; then
    echo "FAIL seed $seed legacy_fingerprint: $got_legacy != $want_legacy"; fail=1
  fi
  echo "seed $seed: $files files, fingerprint $got_fp, legacy $got_legacy"
done

exit $fail
