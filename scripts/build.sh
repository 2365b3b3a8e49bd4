#!/usr/bin/env bash
# Sets up the dependencies and builds the release tree (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
