#!/usr/bin/env bash
# Zips the Windows qiv.exe (built by scripts/build-windows.sh), stripped of its
# symbols, as $BUILD/qiv-<version>-windows-x86_64.zip.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD:-build}"
exe="$build/windows/qiv.exe"
if [ ! -f "$exe" ]; then
  echo "error: $exe missing; run scripts/build-windows.sh first" >&2
  exit 1
fi
version="$(sed -n 's/^project(qiv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
stage="$(mktemp -d "$build/package.XXXXXX")"
trap 'rm -rf "$stage"' EXIT

x86_64-w64-mingw32-strip -o "$stage/qiv.exe" "$exe"
zip_path="$PWD/$build/qiv-$version-windows-x86_64.zip"
rm -f "$zip_path"
(cd "$stage" && zip -q -X "$zip_path" qiv.exe)
echo "$zip_path"
