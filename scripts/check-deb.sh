#!/usr/bin/env bash
# Builds the Debian package of the native qiv (CPack) into a scratch directory and
# checks it: its control data, its files, and a dpkg install and removal into a
# private root (dpkg --root), which touches nothing of the machine's own system.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD:-build}"
native="$PWD/$build/native"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "check-deb: $*" >&2; exit 1; }

(cd "$native" && cpack -G DEB -B "$work/out" >/dev/null)
deb="$(ls "$work"/out/*.deb)"
[ -f "$deb" ] || fail "cpack made no .deb"

info="$(dpkg-deb --info "$deb")"
contents="$(dpkg-deb --contents "$deb")"
for field in "Package: qiv" "Architecture: $(dpkg --print-architecture)" "Depends: .*libsqlite3-0" "Depends: .*libc6"; do
  grep -Eq "^ $field" <<<"$info" || fail "control lacks '$field':"$'\n'"$info"
done
for file in ./usr/bin/qiv ./usr/share/man/man1/qiv.1; do
  grep -Eq " $file(\.gz)?\$" <<<"$contents" || fail "package lacks $file:"$'\n'"$contents"
done

# The packaged executable is hardened: position-independent, relocations read-only
# and bound at start, stack canaries and the checked forms of libc's calls.
(cd "$work" && dpkg-deb -x "$deb" extracted)
exe="$work/extracted/usr/bin/qiv"
header="$(readelf -h "$exe")"
dynamic="$(readelf -d "$exe")"
segments="$(readelf -lW "$exe")"
symbols="$(readelf --dyn-syms -W "$exe")"
grep -Eq 'Type: +DYN' <<<"$header" || fail "qiv is not position-independent"
grep -q 'GNU_RELRO' <<<"$segments" || fail "qiv has no read-only relocations (RELRO)"
grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "qiv's relocations are not bound at start (no BIND_NOW)"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "qiv has no stack protector"
grep -Eq '__[a-z_]+_chk' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" || fail "qiv calls no checked (fortified) libc function"

# Install and remove in a root of its own; dependencies are the system's business.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless --log=/dev/null)
# The empty root has none of the dependencies: dpkg warns about each, expectedly.
"${dpkg_root[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
[ -x "$root/usr/bin/qiv" ] || fail "dpkg -i installed no usr/bin/qiv"
"$root/usr/bin/qiv" --version | grep -q '^qiv ' || fail "the installed qiv does not run"
"${dpkg_root[@]}" -r qiv >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
left="$(find "$root/usr" -type f 2>/dev/null || true)"
[ -z "$left" ] || fail "dpkg -r left files behind: $left"
echo "check-deb: $(basename "$deb") is hardened, installs and uninstalls cleanly"
