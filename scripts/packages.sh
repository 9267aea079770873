# The Debian packages of each job, sourced by the scripts.
BUILD_PACKAGES=(g++ cmake ninja-build pkg-config liblcms2-dev libspng-dev libpng-dev zlib1g-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev python3 python3-psd-tools python3-numpy python3-pil imagemagick)
# The CMYK profile of the colour tests, and stb_image's header, which the
# save tests also read documents with (and the benchmarks use).
TEST_PACKAGES+=(libgs-common libstb-dev)
# The media query's tests compare with lsblk.
TEST_PACKAGES+=(util-linux)
# The Windows build (mingw-w64, zlib for it, GoogleTest's sources) and Wine to run its tests.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64)
# The benchmarks (-DPSD_BUILD_BENCH=ON, scripts/run-benchmarks.sh): Google
# Benchmark, beside the peers the tests run.
# Node runs the save row's ag-psd peer (bench/agpsd_save.js); its packages come
# from bench/package.json through npm (scripts/run-benchmarks.sh).
BENCH_PACKAGES=("${TEST_PACKAGES[@]}" libbenchmark-dev nodejs)
# The fuzz targets (fuzz/run-ci.sh): clang and its sanitizer and libFuzzer runtimes.
FUZZ_PACKAGES=("${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev)
