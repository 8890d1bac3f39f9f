#!/usr/bin/env bash
# Builds in release mode, runs every benchmark inside the simulated large host and prints one
# table of figures, each beside its target. Figures report; a missed target does not fail the run.
#
#   bash scripts/bench.sh                  # the full run (a few minutes)
#   bash scripts/bench.sh --brief          # each benchmark once, briefly (CI: they must not rot)
#   bash scripts/bench.sh --build DIR      # use an existing build directory instead of build/bench
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
brief=0
configure=1
while [ $# -gt 0 ]; do
  case $1 in
    --brief) brief=1 ;;
    --build) build=$(cd "$2" && pwd); configure=0; shift ;;
    *) echo "usage: bench.sh [--brief] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done

if [ $configure -eq 1 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target benchmarks >/dev/null

gbench_args=()
program_args=()
if [ $brief -eq 1 ]; then
  gbench_args+=(--benchmark_min_time=0.001)
  program_args+=(--brief)
fi

figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
skipped=()
failed=()
for bench in "$build"/bench/*_bench; do
  name=$(basename "$bench")
  echo "== $name"
  args=("${gbench_args[@]}")
  case $name in
    daemon_bench) args=("${program_args[@]}") ;;  # not a Google Benchmark program
  esac
  set +e
  "$build/tests/simhost/simhost" run --host large.host -- "$bench" "${args[@]}" | tee -a "$figures" | grep -v '^FIGURE'
  status=${PIPESTATUS[0]}
  set -e
  case $status in
    0) ;;
    77) skipped+=("$name") ;;
    *) failed+=("$name (exit $status)") ;;
  esac
done

echo
awk -F'\t' '
  BEGIN { printf "%-84s %-18s %-12s %s\n", "Figure", "Target", "Measured", ""; line = sprintf("%0124d", 0); gsub(/0/, "-", line); print line }
  $1 == "FIGURE" { printf "%-84s %-18s %-12s %s\n", $2, ($4 == "" ? "-" : $4), $3, $5 }
' "$figures"
[ ${#skipped[@]} -eq 0 ] || echo "skipped (no simulated host here): ${skipped[*]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
