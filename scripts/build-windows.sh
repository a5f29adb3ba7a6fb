#!/usr/bin/env bash
# Placeholder until the Windows target lands.
echo "windows target: not built yet"
