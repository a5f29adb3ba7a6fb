#!/usr/bin/env bash
# The layers' libraries, lowest first, as arguments: fails naming every symbol a
# library needs that only a library above it defines (a call that runs upward).
# Weak definitions (inline functions, templates) are made wherever they are used,
# so they never count as a higher layer's.
set -euo pipefail
NM=${NM:-nm}
if [ "$#" -lt 2 ]; then
    echo "usage: check-layers.sh LIB_LOWEST ... LIB_HIGHEST" >&2
    exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
i=0
for lib in "$@"; do
    "$NM" -g --defined-only "$lib" 2>/dev/null | awk 'NF >= 3 && $2 ~ /^[TDBRSG]$/ { print $3 }' | sort -u >"$work/def.$i"
    "$NM" -g --undefined-only "$lib" 2>/dev/null | awk 'NF >= 2 { print $NF }' | sort -u >"$work/undef.$i"
    # What the library needs from outside itself.
    comm -23 "$work/undef.$i" "$work/def.$i" >"$work/need.$i"
    i=$((i + 1))
done
count=$i
failed=0
for ((low = 0; low < count; ++low)); do
    for ((high = low + 1; high < count; ++high)); do
        upward=$(comm -12 "$work/need.$low" "$work/def.$high")
        if [ -n "$upward" ]; then
            failed=1
            low_lib=$(eval echo "\${$((low + 1))}")
            high_lib=$(eval echo "\${$((high + 1))}")
            echo "$(basename "$low_lib") uses what only $(basename "$high_lib") defines:"
            echo "$upward" | head -20 | while read -r symbol; do
                printf '  %s\n' "$(echo "$symbol" | c++filt)"
            done
        fi
    done
done
if [ "$failed" = 0 ]; then echo "layers: $count libraries, no call runs upward"; fi
exit "$failed"
