#!/usr/bin/env bash
# Installs the build and test dependencies that a fresh Debian machine lacks.
set -euo pipefail
packages=(g++ clang libclang-rt-dev cmake ninja-build googletest libgtest-dev libgmock-dev libbenchmark-dev util-linux procps)
# The real-stack layer runs where the machine has KVM: libvirt's daemon and QEMU from Debian.
if [ -e /dev/kvm ]; then
  packages+=(libvirt-daemon-system libvirt-clients qemu-system-x86)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages ${missing[*]}; run as root or install them" >&2
  exit 1
fi
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
