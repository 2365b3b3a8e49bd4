#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and benchmarking need.
# Idempotent: installs only what is missing and refreshes the package lists only
# when an install fails without them.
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
    attr util-linux qemu-utils
    # benchmark peers
    dc3dd
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "deps: installing ${missing[*]}" >&2
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
