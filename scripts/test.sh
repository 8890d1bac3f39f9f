#!/usr/bin/env bash
# Builds with -Werror, runs the unit and host tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, the unit, host and system tests under ThreadSanitizer,
# each fuzz harness for a fixed number of runs, the real-stack layer (where the machine
# has KVM; with it an orv installed by the README's steps), then every other test layer.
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
# What an operator installs, by the README's commands with no extra option; the real-stack layer
# runs that installed orvd against the machine's libvirtd.
installed="$root/build/readme-installed"
configure_and_build "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_REALSTACK_TESTS=ON \
  -DORV_REALSTACK_INSTALLED_PREFIX="$installed"

echo "== the README's install steps, into a staging prefix"
rm -rf "$installed"
cmake -S "$root" -B "$root/build/readme" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_TESTS=OFF |
  grep 'libvirt client library'
cmake --build "$root/build/readme" >/dev/null
cmake --install "$root/build/readme" --prefix "$installed" >/dev/null
test -x "$installed/sbin/orvd" && test -x "$installed/bin/orvctl"

echo "== install rules and the service unit"
stage=$(mktemp -d)
cmake --install "$root/build/release" --prefix "$stage" >/dev/null
test -x "$stage/sbin/orvd"
if [ -e "$root/build/release/src/orvctl" ]; then
  test -x "$stage/bin/orvctl"
fi
if command -v systemd-analyze >/dev/null 2>&1; then
  if ! verify=$(systemd-analyze verify "$stage/lib/systemd/system/orvd.service" 2>&1) || [ -n "$verify" ]; then
    echo "$verify"
    exit 1
  fi
  echo "systemd-analyze verify: orvd.service is clean"
else
  echo "systemd-analyze is not on this machine: the service unit is not verified"
fi
rm -rf "$stage"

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
echo "== real stack: libvirtd, QEMU/KVM guests and the kernel's cpusets (skipped, saying why, without KVM)"
realstack_log="$root/build/release/realstack.log"
realstack_status=0
ctest --test-dir "$root/build/release" -R '^realstack\.' -V >"$realstack_log" 2>&1 || realstack_status=$?
grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: realstack\.' "$realstack_log" || true
[ "$realstack_status" -eq 0 ] || cat "$realstack_log"
realstack_ran=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: realstack\..* (Passed|\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Exit code)' "$realstack_log" || true)
realstack_skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: realstack\..*\*\*\*Skipped' "$realstack_log" || true)
realstack_why=$(sed -n 's/^[0-9]*: realstack: skipped: //p' "$realstack_log" | sort | uniq -c |
  sed 's/^ *\([0-9]*\) \(.*\)/\2 (\1)/' | paste -sd';' | sed 's/;/; /g')
echo "Real stack: $realstack_ran test(s) ran, $realstack_skipped skipped${realstack_why:+: $realstack_why}"

echo "== soak, a short run"
bash "$root/scripts/soak.sh" 1
echo "== all test layers"
all_status=0
ctest --test-dir "$root/build/release" -E '^realstack\.' -j "$jobs" --output-on-failure || all_status=$?
[ "$realstack_status" -eq 0 ] || echo "The real-stack layer failed (log: $realstack_log)"
[ "$all_status" -eq 0 ] && [ "$realstack_status" -eq 0 ]
