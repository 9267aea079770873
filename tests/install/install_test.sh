#!/bin/sh
# Installs the build into a fresh prefix and builds the example host against
# the installed files twice, with find_package(psdfilter) and with
# pkg-config, then runs both and the installed tool on the sample document.
#   install_test.sh BUILD_DIR SOURCE_DIR CXX [CXXFLAGS]
set -eu
build=$1 source=$2 cxx=$3 flags=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/psdfilter-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
sample=$source/samples/sample.psd
# What the example host prints for the sample: its size, depth and layers,
# and every row delivered.
expected=$("$build/bin/psdfilter" info "$sample" | awk '
  /^  size/ { w = $2; h = $4 } /^  bits\/pixel/ { b = $2 } /^  layers/ { l = $2 }
  END { printf "%s x %s, %s bits per pixel, %s layers, %s rows loaded\n", w, h, b, l, h }')

fail() { echo "install test: $*" >&2; exit 1; }
check() {  # program what
  got=$("$1" "$sample") || fail "$2: psdhost failed"
  [ "$got" = "$expected" ] || fail "$2: psdhost printed '$got', expected '$expected'"
  # Its libraries are the installed ones, not the build's.
  ldd "$1" | grep -q "libZvkrn15x.so => $prefix/" || fail "$2: does not use the installed kernel: $(ldd "$1")"
}

cmake --install "$build" --prefix "$prefix" >/dev/null

# find_package
cmake -S "$source/examples/host" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >/dev/null || fail "cmake could not configure the example"
cmake --build "$work/cmake" >/dev/null || fail "the example does not build with find_package"
check "$work/cmake/psdhost" find_package

# pkg-config
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
filter=$(pkg-config --variable=filter psdfilter)
[ -f "$filter" ] || fail "pkg-config names no installed filter: '$filter'"
# shellcheck disable=SC2046
"$cxx" -std=c++20 $flags "$source/examples/host/psdhost.cpp" -o "$work/psdhost-pc" \
  $(pkg-config --cflags psdfilter) -DPSD_FILTER="\"$filter\"" \
  $(pkg-config --libs psdfilter) -ldl -Wl,-rpath,"$(pkg-config --variable=libdir psdfilter)" ||
  fail "the example does not build with pkg-config"
check "$work/psdhost-pc" pkg-config

# The installed tool finds the installed filter.
"$prefix/bin/psdfilter" --version >/dev/null || fail "the installed tool does not run"
"$prefix/bin/psdfilter" info "$sample" >/dev/null || fail "the installed tool cannot load the filter"
echo "install test: find_package and pkg-config both build and run the example host"
