#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and benchmarking need.
# Idempotent: installs only what is missing and refreshes the package lists only
# when an install fails without them. Not root: through sudo; without sudo it prints the
# command to run as root and fails.
set -euo pipefail

packages=(
    # build
    cmake ninja-build g++ pkg-config
    # libraries the code links
    libxxhash-dev zlib1g-dev liblz4-dev libcurl4-openssl-dev libmbedtls-dev
    libewf-dev libvmdk-dev libvhdi-dev libqcow-dev libsmraw-dev
    # tests, oracles, fuzzing, benchmarks and source checks
    libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl
    clang-14 libclang-rt-14-dev clang-format-14 python3 coreutils git
    attr util-linux qemu-utils ewf-tools
    # partition-table fixtures (sfdisk, sgdisk, parted)
    fdisk gdisk parted
    # benchmark peers, and /usr/bin/time for peak memory (bench/vzdd_pipeline_bench.sh)
    dc3dd gddrescue time bc
    # HTTP read peers: nginx serves, curl and wget read (bench/vzdd_curl_bench.sh)
    nginx-light curl wget
    # a disk with unreadable sectors for the copy engine's tests (FUSE)
    libfuse3-dev fuse3
    # digest oracle (xxhsum) and a further hashing peer
    xxhash dcfldd
    # network test peers (daemons; installed without starting their services, see below)
    tinyproxy microsocks dante-server stunnel4 socat
    # FTP server library for the URL driver's tests
    python3-pyftpdlib
    # reads the pcap log files the tests write
    tcpdump
)
# The daemons among them: their packages would start or enable system services. The tests
# start private instances on loopback ports instead.
services=(tinyproxy danted stunnel4 nginx)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    if [ "$status" != "install ok installed" ]; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        sudo="sudo"
    else
        # Nothing here can install: say what to run and stop before the build fails later.
        echo "deps: missing ${missing[*]}" >&2
        echo "deps: not root and no sudo; as root, run:" >&2
        echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
fi
export DEBIAN_FRONTEND=noninteractive
# No service may start while packages install: policy-rc.d answering 101 ("action
# forbidden") stops invoke-rc.d and deb-systemd-invoke. One already there is left alone.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
disable_services() {
    # Nor start at the next boot.
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
        $sudo systemctl disable "${services[@]}" >/dev/null 2>&1 || true
    fi
}
echo "deps: installing ${missing[*]}" >&2
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
disable_services
