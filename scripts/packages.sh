# The Debian packages of each job, sourced by the scripts.
BUILD_PACKAGES=(g++ cmake ninja-build pkg-config liblcms2-dev libspng-dev zlib1g-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev python3 python3-psd-tools python3-numpy python3-pil imagemagick)
# The CMYK profile of the colour tests, the benchmark's libraries, and
# stb_image's header, which the save tests also read documents with.
TEST_PACKAGES+=(libgs-common libbenchmark-dev libstb-dev)
# The media query's tests compare with lsblk.
TEST_PACKAGES+=(util-linux)
# The Windows build (mingw-w64, GoogleTest's sources) and Wine to run its tests.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64)
# The fuzz targets: clang and its sanitizer and libFuzzer runtimes.
TEST_PACKAGES+=(clang libclang-rt-14-dev)
