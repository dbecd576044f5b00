# Toolchain file for 64-bit Windows programs built on Debian with MinGW-w64:
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Compilers from g++-mingw-w64-x86-64-posix (the posix thread model, which
# libstdc++'s std::thread and friends need), zlib from libz-mingw-w64-dev.
# Libraries are looked up only under /usr/x86_64-w64-mingw32 and the
# directories given in CMAKE_FIND_ROOT_PATH (e.g. a prefix with libpng), and
# programs are linked fully static: zlib's archive rather than its import
# library (ZLIB_USE_STATIC_LIBS, CMake 3.24 on), and with -static the C++
# runtime, libgcc and winpthread too, so they need no DLL besides Windows' own.
# Programs built here run under Wine, which CTest uses as the emulator.

if(CMAKE_VERSION VERSION_LESS 3.24)
  message(FATAL_ERROR "the MinGW-w64 build needs CMake 3.24 or later")
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_triplet x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
find_program(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
find_program(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
if(NOT CMAKE_C_COMPILER OR NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "${mingw_triplet}-gcc-posix and -g++-posix not found: "
                      "apt-get install g++-mingw-w64-x86-64-posix")
endif()

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(WINE_EXECUTABLE wine)
if(WINE_EXECUTABLE)
  # wine itself, through a script that starts it again when it fails to
  # start a program at all.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run-with-wine)
endif()
