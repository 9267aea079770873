#!/usr/bin/env bash
# The main job: builds psdfilter, describes the project's sample document and
# converts it to PNG in the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
bash "$root/scripts/install-packages.sh" "${BUILD_PACKAGES[@]}"
cmake -G Ninja -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DPSD_BUILD_TESTS=OFF
cmake --build "$root/build-release" --target psdfilter_tool
"$root/build-release/bin/psdfilter" info "$root/samples/sample.psd"
png="$root/build-release/sample.png"
"$root/build-release/bin/psdfilter" load "$root/samples/sample.psd" "$png"
echo "composite image of samples/sample.psd written to $png"
