#!/usr/bin/env bash
# Runs each fuzz target of a libFuzzer build (make fuzz) for a set time,
# starting from its corpus in tests/fuzz/corpus/<target>/ and its dictionary
# tests/fuzz/<target>.dict when there is one. Inputs it finds that reach new
# code go to BUILD/fuzz-runs/<target>/corpus/, findings (crashes, leaks,
# time-outs, inputs that exhaust memory) to BUILD/fuzz-runs/<target>/findings/.
# Prints one line per target and writes the table to bench/results/fuzz.md.
# Exits 1 when any target had a finding.
#
# Usage: tests/fuzz/run_fuzz.sh BUILD_DIR SECONDS TARGET...
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=$2
shift 2
source_dir=$(cd "$(dirname "$0")" && pwd)
results=$(cd "$source_dir/../.." && pwd)/bench/results
mkdir -p "$results"

# The value after "stat::NAME:" in a libFuzzer log, or "?".
stat() { sed -n "s/^stat::$1: *\([0-9]*\).*/\1/p" "$2" | tail -n 1 | grep . || echo "?"; }
# The word after "NAME: " on the last status line ("#N ... cov: X ft: Y corp: A/Bb ...").
status() { grep -E '^#[0-9]+' "$2" | tail -n 1 | sed -n "s/.* $1: \([^ ]*\).*/\1/p" | grep . || echo "?"; }

table="| target | seconds | runs | runs/s | edges covered | features | corpus (inputs/size) | peak RSS MB | findings |
|---|--:|--:|--:|--:|--:|--:|--:|--:|"
failed=0
for target in "$@"; do
  dir=$build/fuzz-runs/$target
  mkdir -p "$dir/corpus" "$dir/findings"
  dictionary=()
  if [ -f "$source_dir/$target.dict" ]; then dictionary=(-dict="$source_dir/$target.dict"); fi
  before=$(ls "$dir/findings" | wc -l)
  echo "fuzz: $target for ${seconds} s (log: $dir/log.txt)" >&2
  rc=0
  UBSAN_OPTIONS=print_stacktrace=1 "$build/$target" -max_total_time="$seconds" -timeout=60 \
    -rss_limit_mb=2048 -print_final_stats=1 "${dictionary[@]}" -artifact_prefix="$dir/findings/" \
    "$dir/corpus" "$source_dir/corpus/$target" >"$dir/log.txt" 2>&1 || rc=$?
  findings=$(( $(ls "$dir/findings" | wc -l) - before ))
  if [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ]; then findings="failed (exit $rc)"; fi
  if [ "$findings" != 0 ]; then
    failed=1
    echo "fuzz: $target: see $dir/log.txt and $dir/findings/" >&2
  fi
  row="| $target | $seconds | $(stat number_of_executed_units "$dir/log.txt") | $(stat average_exec_per_sec "$dir/log.txt") | $(status cov "$dir/log.txt") | $(status ft "$dir/log.txt") | $(status corp "$dir/log.txt") | $(stat peak_rss_mb "$dir/log.txt") | $findings |"
  table="$table
$row"
done

printf '%s\n' "$table" | tee "$results/fuzz.md"
exit "$failed"
