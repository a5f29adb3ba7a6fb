#!/usr/bin/env bash
# Placeholder until the command line lands: drives qiv.exe under Wine.
set -euo pipefail
wine "$1" >/dev/null
