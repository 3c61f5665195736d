#!/usr/bin/env bash
# check_install.sh BUILD_DIR - shows that `cmake --install` puts the tool and
# its manual page in place, and that the Debian package holds the same two.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort)
expected=$'./bin/kasslint\n./share/man/man1/kasslint.1'
if [ "$installed" != "$expected" ]; then
  printf 'installed files:\n%s\nexpected:\n%s\n' "$installed" "$expected"
  exit 1
fi
[ -x "$work/prefix/bin/kasslint" ] || { echo "bin/kasslint is not executable"; exit 1; }

if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "dpkg-deb not found: package contents not checked"
  exit 77
fi
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(ls "$work"/*.deb)
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
expected=$'./usr/bin/kasslint\n./usr/share/man/man1/kasslint.1'
if [ "$packaged" != "$expected" ]; then
  printf 'package files:\n%s\nexpected:\n%s\n' "$packaged" "$expected"
  exit 1
fi
echo "installed and packaged: bin/kasslint, share/man/man1/kasslint.1"
