#!/usr/bin/env bash
# The soak: orvd in the simulated large host while VMs of mixed sizes start and stop at random
# (seeded) and queries and reassigns arrive; then the model's invariant, every running VM
# placed, orvd's memory.
#   bash scripts/soak.sh [MINUTES] [SEED]     (defaults: 10 minutes, seed 1; MINUTES may be a fraction)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-10}
seed=${2:-1}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && [ -z "${CI:-}" ] && jobs=8
build="$root/build/release"
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target orv_soak simhost orvd >/dev/null 2>&1 || cmake --build "$build" -j "$jobs" --target orv_soak simhost orvd
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
status=0
"$build/tests/simhost/simhost" run --host large.host -- "$build/tests/system/orv_soak" "$seconds" "$seed" || status=$?
if [ "$status" -eq 77 ]; then
  echo "soak: SKIPPED (no simulated host here: needs root and private namespaces)"
  exit 0
fi
exit "$status"
