#!/usr/bin/env bash
# Runs every benchmark built in $1, each within its time bound, and ends with
# the table of every benchmark's goals: each goal a benchmark reports (its
# lines "goal: <name> | <target> | <figure> | met|missed", bench_support.hpp)
# with its target, figure and verdict, and per benchmark one row "(run)"
# with its time against its bound and its exit status. A benchmark that
# fails, runs out of time or reports no goal is named in the table as
# missed. One that fails does not stop the others; the exit status is
# non-zero, after the table, when any goal was missed or any benchmark failed
# or ran out of time.
#   BENCH_TIME_LIMIT=<seconds>  the bound of every benchmark (else its own below)
#   BENCH_ONLY="a_bench b_bench"  only these
set -uo pipefail
dir=${1:-build/bench}
only=${BENCH_ONLY:-}

# Seconds a benchmark may run: the long ones build a million lines or run a
# dozen writers beside the bookings (the route scan asks every GET route of
# a million lines, backups among them, up to three times); the others take
# minutes at most.
time_limit() {
  if [ -n "${BENCH_TIME_LIMIT:-}" ]; then
    echo "$BENCH_TIME_LIMIT"
    return
  fi
  case "$1" in
    contention_bench | report_bench) echo 3600 ;;
    route_scan_bench) echo 1800 ;;
    # A million lines, then eighteen loads of 15-120 s, each with 10 s to
    # settle (a kill -9 and a start among them).
    memory_roads_bench) echo 3300 ;;
    # A million lines, then two loads of 20-30 s and the office's 5 minutes,
    # each with up to 30 s to settle before and after.
    budget_roads_bench) echo 1500 ;;
    # A million lines, then uploads at 8 KB/s (a document of 5 MB takes about
    # 11 minutes beside the rest) and three loads of 60 s.
    upload_pace_bench) echo 1800 ;;
    # Two loads of 20 s against a small database.
    address_calm_bench) echo 300 ;;
    # A move of 400,000 lines and an audit-file import of 100,000 bookings
    # stopped and resolved, then a bulk edit of 300,000 lines.
    resolve_bench) echo 2700 ;;
    *) echo 1200 ;;
  esac
}

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
table="$logs/table"
: >"$table"
missed=0
ran=0
# Runs one benchmark, `$1` its binary, `$2` its name in the table, the rest
# its arguments.
run_one() {
  local b=$1 name=$2
  shift 2
  ran=$((ran + 1))
  limit=$(time_limit "$(basename "$b")")
  echo "== $name (at most $limit s)"
  started=$SECONDS
  # The benchmark's own process group is ended with it (servers it started).
  timeout --kill-after=30 "$limit" "$b" "$@" 2>&1 | tee "$logs/$name.log"
  status=${PIPESTATUS[0]}
  took=$((SECONDS - started))
  goals=0
  goals_missed=0
  while IFS= read -r line; do
    goals=$((goals + 1))
    [[ "$line" == *"| missed" ]] && goals_missed=$((goals_missed + 1))
    echo "$name | ${line#goal: }" >>"$table"
  done < <(grep -a '^goal: ' "$logs/$name.log")
  verdict=met
  case "$status" in
    0) outcome="exit 0" ;;
    3) outcome="exit 3 (a goal missed)" ;;
    124 | 137) outcome="stopped at the bound"; verdict=missed ;;
    *) outcome="failed, exit $status"; verdict=missed ;;
  esac
  if [ "$goals" -eq 0 ]; then
    outcome="$outcome, no goal reported"
    verdict=missed
  fi
  if [ "$status" -eq 3 ] && [ "$goals_missed" -eq 0 ]; then verdict=missed; fi
  echo "$name | (run) | <= $limit s | $took s, $outcome | $verdict" >>"$table"
  [ "$verdict" = missed ] && missed=$((missed + 1))
  [ "$goals_missed" -gt 0 ] && missed=$((missed + 1))
  if [ "$verdict" = missed ] || [ "$goals_missed" -gt 0 ]; then echo "!! $name: missed"; fi
}

# The loads a benchmark runs beside its plain run, each a row of its own:
# heavy_roads_bench heavy-line: four callers fill the heavy line while
# another person's trial balance must be answered 200 (within 10 s).
extra_runs() {
  case "$1" in
    heavy_roads_bench) echo "heavy-line" ;;
  esac
}

for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ -n "$only" ] && [[ " $only " != *" $name "* ]]; then continue; fi
  run_one "$b" "$name"
  for mode in $(extra_runs "$name"); do run_one "$b" "$name $mode" "$mode"; done
done

echo
echo "== goals of $ran benchmarks"
awk -F' [|] ' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } }
  NF > cols { cols = NF }
  END {
    split("benchmark|goal|target|figure|verdict", head, "|")
    for (i = 1; i <= cols; i++) if (length(head[i]) > width[i]) width[i] = length(head[i])
    for (i = 1; i <= cols; i++) printf "%-*s%s", width[i], head[i], (i < cols ? "  " : "\n")
    for (i = 1; i <= cols; i++) { line = sprintf("%*s", width[i], ""); gsub(/ /, "-", line); printf "%s%s", line, (i < cols ? "  " : "\n") }
    for (r = 1; r <= NR; r++)
      for (i = 1; i <= cols; i++)
        if (i < cols) printf "%-*s  ", width[i], cell[r, i]; else printf "%s\n", cell[r, i]
  }' "$table"
echo
missed_rows=$(grep -c '| missed$' "$table")
echo "missed: $missed_rows of $(wc -l <"$table") rows"
if [ "$missed" -gt 0 ] || [ "$missed_rows" -gt 0 ]; then
  echo "benchmarks with a missed goal: $(grep '| missed$' "$table" | cut -d'|' -f1 | sort -u | tr -s ' \n' ' ')"
  exit 1
fi
