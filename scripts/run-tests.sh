#!/usr/bin/env bash
# Builds everything and runs every test. Extra arguments go to cmake, e.g.
# -DPSD_SANITIZE=address,undefined; BUILD_DIR chooses the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
bash "$root/scripts/install-packages.sh" "${TEST_PACKAGES[@]}"
build=${BUILD_DIR:-$root/build}
cmake -G Ninja -S "$root" -B "$build" "$@"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
