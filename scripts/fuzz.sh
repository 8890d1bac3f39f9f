#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (clang, ASan+UBSan) and runs each on its seed corpus.
#   bash scripts/fuzz.sh [SECONDS]   each harness for SECONDS (default 60)
#   bash scripts/fuzz.sh --ci        each harness for its fixed number of runs (CI)
# Harnesses that read host paths run inside the simulated host. New inputs go to a scratch
# directory; a finding is kept under build/fuzz/findings/ and fails the run. Prints one line per
# harness with its runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-60}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && [ -z "${CI:-}" ] && jobs=8

# harness, fixed runs for CI, the simulated host it runs in (- for none)
harnesses=(
  "fuzz_string_util 20000 -"
  "fuzz_bitset_text 30000 -"
  "fuzz_cmd_serialize 200000 -"
  "fuzz_cli_parse 100000 -"
  "fuzz_api_request 100000 dynamic-affinity.host"
  "fuzz_sysfs_topology 5000 reference.host"
  "fuzz_proc_readers 10000 reference.host"
)

build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DORV_WERROR=ON -DORV_FUZZ=ON -DORV_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
# The simulated host comes from the release build (g++), as the tests use it.
kit="$root/build/release"
[ -f "$kit/CMakeCache.txt" ] || cmake -S "$root" -B "$kit" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$kit" -j "$jobs" --target simhost >/dev/null
simhost="$kit/tests/simhost/simhost"

findings="$build/findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$findings"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
total=0
for entry in "${harnesses[@]}"; do
  read -r name runs host <<<"$entry"
  if [ "$mode" = "--ci" ]; then limit=(-runs="$runs"); else limit=(-max_total_time="$mode"); fi
  mkdir -p "$scratch/$name"
  command=("$build/fuzz/$name" "${limit[@]}" -max_len=4096 -close_fd_mask=3 -print_final_stats=1
           -artifact_prefix="$findings/$name-" "$scratch/$name" "$root/fuzz/corpus/$name")
  [ "$host" != - ] && command=("$simhost" run --host "$host" -- "${command[@]}")
  log="$scratch/$name.log"
  status=0
  "${command[@]}" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 77 ]; then
    echo "fuzz: $name: SKIPPED ($(grep -m1 'skipped' "$log"))"
    continue
  fi
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    tail -40 "$log"
    echo "fuzz: $name: FINDING after ${done_runs:-?} runs, input kept in $findings/"
    failed=1
    continue
  fi
  total=$((total + done_runs))
  echo "fuzz: $name: $done_runs runs, no finding"
done
echo "fuzz: $total runs in all"
exit $failed
