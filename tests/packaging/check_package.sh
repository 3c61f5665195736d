#!/usr/bin/env bash
# check_package.sh SOURCE_DIR BUILD_DIR - shows that `cpack -G DEB` makes a
# Debian package that holds what it should, as it should, and on which
# lintian finds neither an error nor a warning.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in dpkg-deb dpkg-parsechangelog readelf; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found: package not checked"; exit 77; }
done
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb)
fail() { echo "$(basename "$deb"): $*"; exit 1; }

packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
expected='-rwxr-xr-x root/root ./usr/bin/kasslint
-rw-r--r-- root/root ./usr/share/doc/kasslint/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/kasslint/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/kasslint
-rw-r--r-- root/root ./usr/share/man/man1/kasslint.1.gz'
[ "$packaged" = "$expected" ] || fail $'files:\n'"$packaged"$'\nexpected:\n'"$expected"
dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {bad = 1; print} END {exit bad}' ||
  fail "a directory is not rwxr-xr-x"

mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
doc="$work/root/usr/share/doc/kasslint"
gzip -dc "$work/root/usr/share/man/man1/kasslint.1.gz" | cmp -s - "$source_dir/man/kasslint.1" ||
  fail "the manual page is not man/kasslint.1"
gzip -dc "$doc/changelog.Debian.gz" | cmp -s - "$source_dir/packaging/changelog" ||
  fail "changelog.Debian.gz is not packaging/changelog"
# The notice and every line of the licence text come from LICENSE.
holder=$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")
grep -qx "Copyright: $holder" "$doc/copyright" || fail "copyright does not name '$holder'"
sed -n '/^Copyright (c) /,$p' "$source_dir/LICENSE" | sed 1d | grep -v '^$' | while IFS= read -r line; do
  grep -qxF " $line" "$doc/copyright" || fail "copyright lacks the licence line: $line"
done
readelf -S "$work/root/usr/bin/kasslint" | grep -qE '\.symtab|\.debug_' && fail "kasslint is not stripped"

field() { dpkg-deb -f "$deb" "$1"; }
version=$(dpkg-parsechangelog -l "$source_dir/packaging/changelog" -S Version)
[ "$(field Version)" = "$version" ] || fail "version $(field Version), the changelog's top entry is $version"
# Versioned dependencies, as dpkg-shlibdeps gives them for the libraries linked.
depends=$(field Depends)
for library in libc6 'libstdc\+\+6' zlib1g libdeflate0; do
  versioned="(^|, )$library \(>= [^)]+\)(,|$)"
  [[ "$depends" =~ $versioned ]] || fail "Depends: $depends: no versioned ${library//\\/}"
done
address='^[^<]+ <[^@<>]+@[^@<>]+>$'
[[ "$(field Maintainer)" =~ $address ]] || fail "Maintainer has no address: $(field Maintainer)"
[ -n "$(field Section)" ] && [ -n "$(field Priority)" ] || fail "no section or no priority"
[ "$(field Description | wc -l)" -gt 3 ] || fail "no extended description"

if ! command -v lintian >/dev/null 2>&1; then
  echo "package contents right; lintian not found: package not linted"
  exit 77
fi
status=0
report=$(lintian "$deb" 2>&1) || status=$?
tags=$(grep -E '^[EW]: ' <<<"$report" || true)
if [ -n "$tags" ] || [ "$status" -ne 0 ]; then
  printf 'lintian (exit %s):\n%s\n' "$status" "$report"
  exit 1
fi
echo "package clean: $(basename "$deb"), contents right, no lintian error or warning"
