#!/usr/bin/env bash
# Zips the Windows qiv.exe (built by scripts/build-windows.sh), stripped of its
# symbols, with a short README.txt, as $BUILD/qiv-<version>-windows-x86_64.zip.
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
# Windows readers expect CRLF line ends in a text file.
sed 's/$/\r/' >"$stage/README.txt" <<TEXT
qiv $version for Windows (x86-64)

qiv leaves messages and timed reminders (pulses) for AI coding agents on one
machine, and listens for them. Put qiv.exe in a folder on your PATH and run it
from a console:

  qiv --help                 every command, with examples
  qiv poll lead listen       listen for the perch "lead"
  qiv send lead "hello"      leave "lead" a message
  qiv alarm lead --in 600 "stand-up"
  qiv alarm lead --every 15m "check CI"
  qiv status                 every perch at a glance
  qiv peek lead              what waits for "lead"
  qiv stop lead --wait       end lead's listener
  qiv forget lead-w9 --force remove a perch made by mistake

State lives under %LOCALAPPDATA%\yrn (or the folder YRN_HOME names).
TEXT
zip_path="$PWD/$build/qiv-$version-windows-x86_64.zip"
rm -f "$zip_path"
(cd "$stage" && zip -q -X "$zip_path" qiv.exe README.txt)
echo "$zip_path"
