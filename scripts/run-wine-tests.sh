#!/usr/bin/env bash
# Cross-builds everything for 64-bit Windows with mingw-w64 and runs every
# test under Wine. Extra arguments go to cmake; BUILD_DIR chooses the build
# directory. The Wine prefix lives in the build directory for this run only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/packages.sh"
bash "$root/scripts/install-packages.sh" "${TEST_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"
build=$(realpath -m "${BUILD_DIR:-$root/build-mingw}")
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "$@"
cmake --build "$build"

# The Windows tool's tests compare it with the Linux tool of the release
# build (scripts/run-tests.sh's), when there is one.
if [ -z "${PSD_LINUX_TOOL:-}" ] && [ -x "$root/build/bin/psdfilter" ]; then
  export PSD_LINUX_TOOL="$root/build/bin/psdfilter"
fi
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No crash debugger: a crashing test must fail, not wait in winedbg or exit 0.
export WINEDLLOVERRIDES="winedbg.exe=d"
stop_wine() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
rm -rf "$WINEPREFIX"
# The server and the prefix's services start here, outside ctest's pipes:
# started by the first test instead, they would hold ctest's output open and
# it would wait for them until its timeout. No .NET or browser engine is
# installed into the prefix.
mkdir -p "$WINEPREFIX"
wineserver -p
WINEDLLOVERRIDES="$WINEDLLOVERRIDES;mscoree,mshtml=d" wineboot -u </dev/null >/dev/null 2>&1
# Under a loaded machine Wine now and then fails to start a test program at
# all (it ends in a few milliseconds with no output); such a test is run once
# more. A real failure fails both times.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2
