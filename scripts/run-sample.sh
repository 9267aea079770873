#!/usr/bin/env bash
# The main job: builds psdfilter and describes the project's sample document.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
bash "$root/scripts/install-packages.sh" "${BUILD_PACKAGES[@]}"
cmake -G Ninja -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DPSD_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-release" --target psdfilter_tool
"$root/build-release/bin/psdfilter" info "$root/samples/sample.psd"
