#!/usr/bin/env bash
# Builds with -Werror, runs every test layer, then the unit and host tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer. The last lines are CTest's summary.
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
configure_and_build "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "== unit and host tests under ASan+UBSan"
ctest --test-dir "$root/build/sanitize" -R '^(unit|host)\.' -j "$jobs" --output-on-failure
echo "== all test layers"
ctest --test-dir "$root/build/release" -j "$jobs" --output-on-failure
