#!/usr/bin/env bash
# The change watcher's figures: one burst of 10,000 creations, then the time
# from the last change to the new snapshot on trees of 1,000 and 100,000 images.
#   bench/watcher_bench.sh [build dir]     (default: build/bench, as `make bench` makes it)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/bench}
bench=$build/bench/watcher_bench
[ -x "$bench" ] || { echo "build it first: make bench (missing $bench)" >&2; exit 1; }

work=$(mktemp -d /tmp/imgserve-watcher-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$bench" burst "$work/burst"
for images in 1000 100000; do
  "$here/watcher_make_tree.sh" "$work/tree-$images/root" "$images"
  sync
  "$bench" latency "$work/tree-$images/root"
done
