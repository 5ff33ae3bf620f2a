#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS each, FUZZ_JOBS at a time, and
# prints per target the executions per second, the coverage and any finding.
# New inputs go to <build>/fuzz-work/<target> (the kept corpus in
# fuzz/corpus/<target> and the sample folders of fuzz/sample_seeds.txt are only
# read); findings to <build>/fuzz-findings/<target>.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
set -uo pipefail

build=${1:?build directory}
seconds=${2:-${FUZZ_SECONDS:-60}}
shift $(( $# >= 2 ? 2 : 1 ))
jobs=${FUZZ_JOBS:-3}
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(json query multipart xlsx decimal date xml mt940 camt053 bank_csv xaf32 clair csv_import base64 ubl)
fi

# Readable stack traces in the findings' reports.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer /usr/bin/llvm-symbolizer; do
    if [ -x "$s" ]; then
      export ASAN_SYMBOLIZER_PATH=$s
      break
    fi
  done
fi
# ASan hands freed memory back to the system now and then; on a busy machine
# that call alone can outlast the one-second limit and pass for a hang.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_release_to_os_interval_ms=-1}

# The sample folders fuzz/sample_seeds.txt names for target $1.
sample_seeds() {
  awk -v t="$1" -v root="$here/.." '$1 == t { print root "/" $2 }' "$here/sample_seeds.txt"
}

run_target() {
  local t=$1
  local work="$build/fuzz-work/$t" findings="$build/fuzz-findings/$t" log="$build/fuzz-logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  # -timeout=1: an input that takes a second is a finding (a hang), as is
  # one that needs 2 GB.
  nice "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "$here/corpus/$t" $(sample_seeds "$t") >"$log" 2>&1
  echo $? >"$log.rc"
}

running=0
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$t" ]; then
    echo "no fuzz target $t in $build/fuzz" >&2
    exit 2
  fi
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-10s %10s %8s %8s  %s\n' target exec/s cov ft findings
for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  found=$(find "$build/fuzz-findings/$t" -type f 2>/dev/null | wc -l)
  rc=$(cat "$log.rc" 2>/dev/null || echo '?')
  note="none"
  if [ "$found" -gt 0 ] || [ "$rc" != 0 ]; then
    note="$found file(s) in $build/fuzz-findings/$t (exit $rc; log $log)"
    status=1
  fi
  printf '%-10s %10s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$note"
done
exit $status
