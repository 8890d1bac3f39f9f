#!/usr/bin/env bash
# Runs orvd on the built-in simulated host (no KVM host needed): a reference
# machine of 2 NUMA nodes x 2 clusters x 4 CPUs with two running virtual machines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build="$root/build/demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvd simhost >/dev/null

exec "$build/tests/simhost/simhost" run --host reference.host -- bash -c '
set -u
orvd=$1
section() { printf "\n== %s\n" "$*"; }

section "Host: 2 NUMA nodes with 2 clusters of 4 CPUs each"
for c in /sys/devices/system/cpu/cpu[0-9]*; do
  node=$(basename "$(ls -d "$c"/node[0-9]*)")
  printf "%s cluster %s: CPUs %s\n" "$node" "$(cat "$c/topology/cluster_id")" "$(cat "$c/topology/cluster_cpus_list")"
done | sort -u

section "Two virtual machines are running, pinned by libvirt to all CPUs"
simhost vm start --name web --vcpus 4 --pin 0-15 --iothread 1=0-15 --emulator-pin 0-15
simhost vm start --name db --vcpus 2 --pin 0-15 --emulator-pin 0-15

section "orvd starts"
"$orvd" start server &
daemon=$!
sleep 3

section "cpuset files: every vCPU of both machines on one CPU of its run of cluster slots on node 0"
simhost cpusets | sed "s|/sys/fs/cgroup/cpuset/machine.slice/||" | grep "cpuset.cpus"

section "orvd stops on SIGTERM"
kill -TERM "$daemon"
wait "$daemon"
echo "exit status $?"

section "orvd log"
cat /var/log/orv/orvd.log
' demo "$build/src/orvd"
