#!/usr/bin/env bash
# Runs every benchmark built in $1 and prints its ratios. A benchmark that
# fails does not stop the others: the failures are named at the end, and the
# exit status is non-zero only then.
set -uo pipefail
dir=${1:-build/bench}
failed=()
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  if ! "$b"; then
    echo "!! $(basename "$b") failed"
    failed+=("$(basename "$b")")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed benchmarks: ${failed[*]}"
  exit 1
fi
