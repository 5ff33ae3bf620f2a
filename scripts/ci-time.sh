#!/usr/bin/env bash
# Times what CI does on its smallest machine: a fresh clone of the committed
# HEAD, two cores (taskset -c 0,1), an empty ccache, then the build and the
# tests of `make test`, each in minutes. Usage: scripts/ci-time.sh [cores]
# CI_TIME_KEEP=<folder> keeps the build's .ninja_log and the test log there,
# for finding what took the time.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-0,1}"
work="$(mktemp -d /tmp/tallvane-ci-time.XXXXXX)"
trap 'rm -rf "$work"' EXIT

git clone -q --no-hardlinks "$repo" "$work/main"
# The clone alone, with nothing beside it: the tests read only the repository.
export CCACHE_DIR="$work/ccache"
mkdir -p "$CCACHE_DIR"

cd "$work/main"
seconds() { date +%s.%N; }
minutes() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 60 }'; }

t0=$(seconds)
taskset -c "$cores" make deps >/dev/null
t1=$(seconds)
taskset -c "$cores" make build-test >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
t2=$(seconds)
set +e
(cd build/test && taskset -c "$cores" ctest --output-on-failure -j "$(taskset -c "$cores" nproc)") \
  >"$work/test.log" 2>&1
status=$?
set -e
t3=$(seconds)

if [[ -n "${CI_TIME_KEEP:-}" ]]; then
  mkdir -p "$CI_TIME_KEEP"
  cp build/test/.ninja_log "$work/build.log" "$work/test.log" "$CI_TIME_KEEP/"
fi
grep -E "tests passed|tests failed" "$work/test.log" || true
echo "cores: $(taskset -c "$cores" nproc) ($cores)"
echo "deps check: $(minutes "$t0" "$t1") min"
echo "build:      $(minutes "$t1" "$t2") min"
echo "tests:      $(minutes "$t2" "$t3") min"
echo "total:      $(minutes "$t0" "$t3") min"
if [[ $status -ne 0 ]]; then
  tail -60 "$work/test.log"
fi
exit $status
