#!/usr/bin/env bash
# check_readme.sh SOURCE_DIR BUILD_DIR - shows that the commands the README
# gives do what it says. The quick-start lines must be what CI runs; the
# commands of the sections below are taken from the README as they stand and
# run on the demonstration tapes.
set -euo pipefail
source_dir=$1
build=$2
readme="$source_dir/README.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The code blocks (four-space indented lines) of one README section, each
# block written to its own numbered file.
extract_blocks() {
  local section=$1 into=$2
  mkdir -p "$into"
  awk -v section="## $section" -v into="$into" '
    /^## / { inside = ($0 == section); next }
    !inside { next }
    /^    / { if (!open) { n++; open = 1 } sub(/^    /, ""); print > (into "/" n ".sh"); next }
    { if (open) close(into "/" n ".sh"); open = 0 }
  ' "$readme"
  ls "$into"/*.sh >/dev/null 2>&1 || { echo "README has no commands under '$section'"; exit 1; }
}

is_cleaned_tape() {
  [ "$(gzip -dc "$1" | head -c 12 | od -An -tx1 | tr -d ' \n')" = "5545462046696c6521000500" ] &&
    [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' \n')" = "1f8b" ]
}

# Quick start: CI runs these very lines.
extract_blocks "Quick start" "$work/quick"
for block in "$work"/quick/*.sh; do
  grep -qF "$(cat "$block")" "$source_dir/.ci/run" || {
    echo ".ci/run does not run the README's command: $(cat "$block")"; exit 1; }
done

# Installing: into a home of its own, from a checkout whose build is ours.
extract_blocks "Installing" "$work/install"
mkdir -p "$work/checkout" "$work/home"
ln -s "$(cd "$build" && pwd)" "$work/checkout/build"
for block in "$work"/install/*.sh; do
  (cd "$work/checkout" && HOME="$work/home" bash -e "$block" >/dev/null)
done
[ -x "$work/home/.local/bin/kasslint" ] && [ -f "$work/home/.local/share/man/man1/kasslint.1" ] || {
  echo "install did not put the tool and its manual under ~/.local"; exit 1; }
ls "$build"/kasslint_*.deb >/dev/null || { echo "no Debian package made"; exit 1; }
rm -f "$build"/kasslint_*.deb

# Cleaning many tapes: every demonstration tape cleaned, a broken one named.
extract_blocks "Cleaning many tapes" "$work/batch"
for block in "$work"/batch/*.sh; do
  sandbox="$work/sandbox-$(basename "$block" .sh)"
  mkdir -p "$sandbox"
  "$build/kasslint-samples" "$sandbox/tapes" >/dev/null
  printf 'not a tape\n' > "$sandbox/tapes/broken.uef"
  status=0
  output=$(cd "$sandbox" && PATH="$build:$PATH" bash "$block" 2>&1) || status=$?
  for tape in "$sandbox"/tapes/*.uef; do
    [ "$(basename "$tape")" = broken.uef ] && continue
    is_cleaned_tape "$tape" || { echo "block $(basename "$block"): $tape not cleaned"; exit 1; }
  done
  [ "$(cat "$sandbox/tapes/broken.uef")" = "not a tape" ] || { echo "broken tape changed"; exit 1; }
  if [ -n "$(find "$sandbox" -name '____tmp*')" ]; then
    echo "block $(basename "$block"): work files left behind"; exit 1
  fi
  if grep -q FAILED "$block" && ! grep -qx "FAILED: tapes/broken.uef" <<<"$output"; then
    echo "block $(basename "$block") did not name the broken tape"; exit 1
  fi
  if grep -q xargs "$block" && [ "$status" -eq 0 ]; then
    echo "parallel block hid the broken tape's failure"; exit 1
  fi
done
# Performance: the benchmark command runs (in its small version here; the
# full one takes minutes and is run by hand).
extract_blocks "Performance" "$work/bench"
for block in "$work"/bench/*.sh; do
  (cd "$work/checkout" && bash -e <(sed 's/$/ --quick/' "$block") >"$work/bench.out")
  grep -q "realistic, full" "$work/bench.out" || { echo "benchmark printed no figures"; exit 1; }
done
echo "README commands work"
