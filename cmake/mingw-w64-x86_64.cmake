# Cross build for 64-bit Windows with Debian's mingw-w64 (the POSIX thread
# model, for std::mutex), run under Wine:
#   cmake -G Ninja -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PSD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PSD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PSD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PSD_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PSD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and the test discovery run the programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
