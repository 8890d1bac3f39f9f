#!/usr/bin/env bash
# Builds with -Werror, runs the unit and host tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, the unit, host and system tests under ThreadSanitizer,
# each fuzz harness for a fixed number of runs, then every test layer.
# The last lines are CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
jobs=$(nproc)

configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DORV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

configure_and_build "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON
configure_and_build "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=thread -DCMAKE_CXX_COMPILER=g++
configure_and_build "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== unit and host tests under ASan+UBSan"
ctest --test-dir "$root/build/sanitize" -R '^(unit|host)\.' -j "$jobs" --output-on-failure
echo "== unit and host tests under TSan (left out, with the reasons: scripts/tsan_exclusions.txt)"
tsan_excluded=$(grep -v -e '^#' -e '^$' "$root/scripts/tsan_exclusions.txt" | sed 's/[.]/[.]/g; s/^/^/; s/$/$/' | paste -sd'|')
# Reports go to files as well, so that one from a daemon whose exit status a test ignores still counts.
tsan_reports="$root/build/tsan/reports"
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$tsan_reports/report" \
  ctest --test-dir "$root/build/tsan" -R '^(unit|host|system)\.' -E "$tsan_excluded" -j "$jobs" --output-on-failure
if [ -n "$(ls -A "$tsan_reports")" ]; then
  cat "$tsan_reports"/*
  echo "TSan: $(ls "$tsan_reports" | wc -l) report(s)"
  exit 1
fi
echo "TSan: no report"
echo "== fuzz harnesses, a fixed number of runs each"
bash "$root/scripts/fuzz.sh" --ci
echo "== benchmarks, each once briefly (figures only; a missed target fails nothing)"
bash "$root/scripts/bench.sh" --brief --build "$root/build/release"
echo "== all test layers"
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure
