#!/usr/bin/env bash
# Cross-compiles the Windows target (qiv.exe, mid_iteration_alarm.exe and the
# test executables) into $BUILD/windows with mingw-w64. Static executables: they
# need no DLL beside them, under Wine or on Windows.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD:-build}"
jobs="${JOBS:-2}"
werror="${WERROR:-ON}"

BUILD="$build" bash scripts/fetch-sqlite.sh

# -O2 as in the native build: g++ 12 at -O3 reports false -Wrestrict warnings
# inside std::string concatenation, which -Werror would turn into failures.
cmake -S . -B "$build/windows" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQIV_WERROR="$werror" \
  -DQIV_SQLITE_DIR="$PWD/$build/third_party/sqlite"
cmake --build "$build/windows" -j"$jobs"
