#!/usr/bin/env bash
# Placeholder until the Windows target lands: builds and tests nothing.
echo "windows target: not built yet"
