#!/usr/bin/env bash
# Runs the control fuzzer over a copy of the seed corpus (the tree's corpus stays as it is) and
# fails on any finding. Usage: run.sh <fuzzer> <seconds|long> [workers]; "long" takes the time
# from VSK_FUZZ_TIME (seconds, default 3600). Findings (crash-*, timeout-*, leak-*, oom-*) are
# kept in VSK_FUZZ_ARTIFACTS (default: a folder under /tmp, printed at the end).
set -euo pipefail
bin=$(realpath "$1")
secs=$2
workers=${3:-2}
if [ "$secs" = long ]; then secs=${VSK_FUZZ_TIME:-3600}; fi
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vsk-fuzz-run-XXXXXX)
artifacts=${VSK_FUZZ_ARTIFACTS:-$work/artifacts}
mkdir -p "$work/corpus" "$work/tmp" "$artifacts"
# The workers' own scratch goes with the run: a worker ended at the time limit leaves it.
export TMPDIR="$work/tmp"
cp "$here/corpus/seeds/"* "$work/corpus/"
cd "$work"
status=0
"$bin" -fork="$workers" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 -max_len=512 \
  -artifact_prefix="$artifacts/" corpus >"$work/fuzz.log" 2>&1 || status=$?
# The figures: the last status line of the run (executions, coverage, features, exec/s).
grep -E '^#[0-9]+:? ' "$work/fuzz.log" | tail -n 1 || true
grep -E 'DONE|INITED' "$work/fuzz.log" | tail -n 2 || true
found=$(find "$artifacts" -type f | wc -l)
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
  echo "fuzzer exit status $status, $found finding(s) in $artifacts"
  grep -n -E 'vsk fuzz finding|ERROR: (Address|Leak|Undefined)|runtime error|deadly signal' \
    "$work/fuzz.log" | head -n 20 || true
  grep -A 60 -m 1 -E 'vsk fuzz finding|ERROR: (Address|Leak)|runtime error' "$work/fuzz.log" || true
  exit 1
fi
echo "no findings"
rm -rf "$work"
