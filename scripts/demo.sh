#!/usr/bin/env bash
# Runs orvd on the built-in simulated host (no KVM host needed): a reference machine of 2 NUMA
# nodes x 2 clusters x 4 CPUs. It shows the daemon placing the running VMs, pinning a VM started
# later by its event, compacting the others into the slots of a VM that stopped, answering a
# query, and leaving every VM pinned as libvirt configured it when it stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build="$root/build/demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvd orvctl simhost >/dev/null

exec "$build/tests/simhost/simhost" run --host reference.host -- bash -c '
set -u
orvd=$1
orvctl=$2
section() { printf "\n== %s\n" "$*"; }
log() { cat /var/log/orv/orvd.log 2>/dev/null; }
# Waits (at most 30 s) until the log holds a line with the text, N times.
wait_log() {
  local n=${2:-1}
  for _ in $(seq 300); do
    [ "$(log | grep -cF -- "$1")" -ge "$n" ] && return 0
    sleep 0.1
  done
  echo "(gave up waiting for: $1)"
}
vcpus() {
  simhost cpusets | sed "s|.*machine-qemu\\\\x2d[0-9]*\\\\x2d||; s|\.scope/libvirt/| |" |
    grep -E "(vcpu[0-9]+|emulator|iothread[0-9]+)/cpuset.cpus" | sed "s|/cpuset.cpus:||" | sort
}

section "Host: 2 NUMA nodes with 2 clusters of 4 CPUs each"
for c in /sys/devices/system/cpu/cpu[0-9]*; do
  node=$(basename "$(ls -d "$c"/node[0-9]*)")
  printf "%s cluster %s: CPUs %s\n" "$node" "$(cat "$c/topology/cluster_id")" "$(cat "$c/topology/cluster_cpus_list")"
done | sort -u

section "Two virtual machines are running, pinned by libvirt to all CPUs"
simhost vm start --name web --vcpus 2 --pin 0-15 --iothread 1=0-15 --emulator-pin 0-15
simhost vm start --name db --vcpus 2 --pin 0-15 --emulator-pin 0-15
vcpus

section "orvd starts and places them: one CPU per vCPU, packed on one cluster"
"$orvd" start server >/dev/null &
daemon=$!
wait_log "Server started. Waiting for client connection."
wait_log "Wait next compaction."
vcpus

section "A third VM starts: its start event pins it at once"
simhost vm start --name cache --vcpus 2 --pin 0-15 --emulator-pin 0-15
wait_log "Receive domain event. id=2"
sleep 0.5
vcpus | grep "^cache"

section "web stops: its slots are freed and the others are compacted into them"
simhost vm stop --name web
wait_log "Receive domain event. id=3"
sleep 0.5
vcpus

section "orvctl query affinity -s db"
# On a terminal of 100 columns, as an administrator would run it (on a pipe orvctl puts one word a line).
script -qec "stty cols 100; $orvctl query affinity -s db" /dev/null </dev/null | tr -d "\r"

section "orvd stops on SIGTERM and writes the libvirt pinning back"
kill -TERM "$daemon"
wait "$daemon"
echo "exit status $?"
vcpus

section "orvd log (without the per-pass lines)"
log | grep -vE "Start compaction.|Wait next compaction." | cut -d"]" -f2,5-
' demo "$build/src/orvd" "$build/src/orvctl"
