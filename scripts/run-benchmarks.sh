#!/usr/bin/env bash
# Builds the benchmarks (release) and runs the ones named on the command line,
# e.g. `bash scripts/run-benchmarks.sh load_bench layer_bench`; without names
# it builds them and lists them. BUILD_DIR chooses the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
bash "$root/scripts/install-packages.sh" "${BENCH_PACKAGES[@]}"
build=${BUILD_DIR:-$root/build-bench}
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPSD_BUILD_BENCH=ON -DPSD_BUILD_TESTS=OFF
cmake --build "$build"
if [ $# -eq 0 ]; then
  ls "$build/bin" | grep '_bench$'
fi
for bench in "$@"; do
  "$build/bin/$bench"
done
