#!/usr/bin/env bash
# Installs the MCP SDK client that the `qiv mcp` test drives into
# tests/mcp-client/node_modules, exactly as pinned by its package-lock.json.
# Safe to run again: an install that matches the lock file is kept.
set -euo pipefail
cd "$(dirname "$0")/../tests/mcp-client"

# npm records the lock it installed from; a match means nothing changed.
if [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ] &&
  [ -d node_modules/@modelcontextprotocol/sdk ]; then
  exit 0
fi

# npm trusts only its own certificate list unless told otherwise; the system's
# bundle also holds the authorities a site adds (a proxy's, for instance).
npm_ca=()
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  npm_ca=(--cafile /etc/ssl/certs/ca-certificates.crt)
fi
echo "installing the MCP SDK client for the qiv mcp test"
npm ci --silent --no-audit --no-fund "${npm_ca[@]}"
