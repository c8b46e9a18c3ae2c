#!/usr/bin/env bash
# Generates an image tree for the watcher benchmark: N images with their
# sidecars, spread over 10 boards x 3 codenames x 10 variants.
#   bench/watcher_make_tree.sh ROOT N
set -euo pipefail
root=${1:?usage: watcher_make_tree.sh ROOT N}
count=${2:?usage: watcher_make_tree.sh ROOT N}
codenames=(focal jammy noble)
for board in $(seq 0 9); do
  for c in 0 1 2; do
    for variant in $(seq 0 9); do
      mkdir -p "$root/qubrix$board/${codenames[$c]}/desktop-v$variant"
    done
  done
done
for ((i = 0; i < count; i++)); do
  dir="$root/qubrix$((i % 10))/${codenames[$(((i / 10) % 3))]}/desktop-v$(((i / 30) % 10))"
  printf 'xz' > "$dir/image-$i.img.xz"
  printf '0123456789abcdef0123456789abcdef  image-%d.img.xz\n' "$i" > "$dir/image-$i.img.xz.md5sum"
done
