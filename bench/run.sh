#!/usr/bin/env bash
# Runs every benchmark built in $1 and prints its ratios.
set -euo pipefail
dir=${1:-build/bench}
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
