#!/usr/bin/env bash
# Installs the build and test dependencies that are missing, and nothing else.
# Safe to run again: a machine that has everything runs no apt-get at all.
set -euo pipefail

packages=(
  g++ cmake make git ca-certificates
  libsqlite3-dev nlohmann-json3-dev libcli11-dev libgtest-dev googletest libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64 zip
  clang-16 libclang-rt-16-dev
  help2man dpkg-dev
  libnats-dev nats-server
  ccache
)
# ccache keeps the five builds of make test from compiling the same files anew.
# libnats-dev is the NATS C client `qiv relay` is built with; nats-server runs in
# the relay tests (started and stopped by the tests themselves).
# clang 16 (not the default clang 14) builds the sanitizer variants and the
# fuzzers: it is the first that compiles libstdc++ 12's <expected>.
# npm fetches the pinned SQLite amalgamation for the Windows build; a machine
# that already has npm (for instance from another Node.js install) keeps it.
# node runs the MCP SDK client that tests `qiv mcp` (scripts/install-mcp-client.sh).
command -v npm >/dev/null 2>&1 || packages+=(npm)
command -v node >/dev/null 2>&1 || packages+=(nodejs)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# With recommends: the same set the build and the Wine runs were tested with.
$sudo apt-get install -y -qq "${missing[@]}"
