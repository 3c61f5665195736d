#!/usr/bin/env bash
# check_install.sh SOURCE_DIR BUILD_DIR - shows that `cmake --install` puts
# the tool and its compressed manual page in place, and nothing else.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort)
expected=$'./bin/kasslint\n./share/man/man1/kasslint.1.gz'
if [ "$installed" != "$expected" ]; then
  printf 'installed files:\n%s\nexpected:\n%s\n' "$installed" "$expected"
  exit 1
fi
[ -x "$work/prefix/bin/kasslint" ] || { echo "bin/kasslint is not executable"; exit 1; }
gzip -dc "$work/prefix/share/man/man1/kasslint.1.gz" | cmp -s - "$source_dir/man/kasslint.1" || {
  echo "the installed manual page is not man/kasslint.1"; exit 1; }
echo "installed: bin/kasslint, share/man/man1/kasslint.1.gz"
