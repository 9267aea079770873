#!/usr/bin/env bash
# Builds the benchmarks (release) and runs the ones named on the command line,
# e.g. `bash scripts/run-benchmarks.sh load_bench layer_bench`; without names
# it builds them and lists them. BUILD_DIR chooses the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
bash "$root/scripts/install-packages.sh" "${BENCH_PACKAGES[@]}"
# ag-psd and pngjs for bench/peers.sh's save row, into bench/node_modules.
if command -v npm >/dev/null; then
  npm install --prefix "$root/bench" --no-audit --no-fund --silent || echo "run-benchmarks: npm could not install bench/package.json; the save row runs without ag-psd" >&2
else
  echo "run-benchmarks: no npm: the save row of bench/peers.sh runs without ag-psd" >&2
fi
build=${BUILD_DIR:-$root/build-bench}
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPSD_BUILD_BENCH=ON -DPSD_BUILD_TESTS=OFF
cmake --build "$build"
if [ $# -eq 0 ]; then
  ls "$build/bin" | grep '_bench$'
fi
for bench in "$@"; do
  "$build/bin/$bench"
done
