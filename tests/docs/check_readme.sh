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

# Lines that CI runs as they stand: each line of the block is in .ci/run.
ci_runs() {
  local line
  while IFS= read -r line; do
    grep -qF -- "$line" "$source_dir/.ci/run" || {
      echo ".ci/run does not run the README's command: $line"; exit 1; }
  done < "$1"
}

# Quick start: CI runs these very lines, the package installs included.
extract_blocks "Quick start" "$work/quick"
for block in "$work"/quick/*.sh; do
  ci_runs "$block"
done

# Installing: into a home of its own, from a checkout whose build is ours.
# Installing and removing the package changes the system, so CI runs those
# lines (as root) and here they are only looked for in .ci/run. After the
# PATH line, the shell finds the tool and man the page under ~/.local.
extract_blocks "Installing" "$work/install"
mkdir -p "$work/checkout" "$work/home"
ln -s "$(cd "$build" && pwd)" "$work/checkout/build"
home="$work/home"
for block in "$work"/install/*.sh; do
  if grep -q '^dpkg ' "$block"; then
    ci_runs "$block"
  elif grep -q 'export PATH' "$block"; then
    cat "$block" - > "$work/path-line.sh" <<'CHECK'
[ "$(command -v kasslint)" = "$HOME/.local/bin/kasslint" ] || {
  echo "after the PATH line, kasslint is '$(command -v kasslint)'"; exit 1; }
if command -v man >/dev/null; then
  [ "$(man -w kasslint)" = "$HOME/.local/share/man/man1/kasslint.1.gz" ] || {
    echo "after the PATH line, man kasslint finds '$(man -w kasslint)'"; exit 1; }
  [ "$(man -w man 2>/dev/null)" = "$system_page" ] || {
    echo "after the PATH line, man no longer finds the system's pages"; exit 1; }
fi
CHECK
    system_page=$(env -u MANPATH man -w man 2>/dev/null || true)
    (cd "$work/checkout" && env -u MANPATH HOME="$home" system_page="$system_page" bash -e "$work/path-line.sh")
  else
    (cd "$work/checkout" && HOME="$home" bash -e "$block" >/dev/null)
  fi
done
[ -x "$home/.local/bin/kasslint" ] && [ -f "$home/.local/share/man/man1/kasslint.1.gz" ] || {
  echo "install did not put the tool and its manual under ~/.local"; exit 1; }
ls "$build"/kasslint_*.deb >/dev/null || { echo "no Debian package made"; exit 1; }
rm -f "$build"/kasslint_*.deb

# Seeing what is on a tape: the command prints, on the demonstration tapes,
# exactly the listing shown after it, and changes nothing.
extract_blocks "Seeing what is on a tape" "$work/list"
sandbox="$work/list-sandbox"
mkdir -p "$sandbox"
"$build/kasslint-samples" "$sandbox/samples" >/dev/null
before=$(cd "$sandbox" && ls -lR --time-style=full-iso && cat samples/* | cksum)
listed=$(cd "$sandbox" && PATH="$build:$PATH" bash -e "$work/list/1.sh")
[ "$listed" = "$(cat "$work/list/2.sh")" ] || {
  printf 'the README shows the listing\n%s\nbut the command prints\n%s\n' "$(cat "$work/list/2.sh")" "$listed"; exit 1; }
[ "$(cd "$sandbox" && ls -lR --time-style=full-iso && cat samples/* | cksum)" = "$before" ] || {
  echo "the listing changed something"; exit 1; }
# The picture the README shows is the one its command draws today.
status=0
(cd "$sandbox" && PATH="$build:$PATH" bash "$work/list/3.sh" 2>/dev/null) || status=$?
[ "$status" -eq 7 ] && cmp -s "$sandbox/sample-map.svg" "$source_dir/docs/sample-map.svg" || {
  echo "docs/sample-map.svg is not what the README's --map command draws (status $status)"; exit 1; }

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
    if grep -q -- '--output-dir=mirror' "$block"; then
      # A mirror: the tape as it was, its result under the same path there.
      [ "$(gzip -dc "$tape" | head -c 12 | od -An -tx1 | tr -d ' \n')" = "5545462046696c6521000300" ] || {
        echo "block $(basename "$block"): $tape changed"; exit 1; }
      is_cleaned_tape "$sandbox/mirror/tapes/$(basename "$tape")" || {
        echo "block $(basename "$block"): no cleaned $tape in the mirror"; exit 1; }
      continue
    fi
    is_cleaned_tape "$tape" || { echo "block $(basename "$block"): $tape not cleaned"; exit 1; }
  done
  if grep -q -- '--output-dir=mirror' "$block"; then
    [ "$status" -ne 0 ] && [ ! -e "$sandbox/mirror/tapes/broken.uef" ] || {
      echo "block $(basename "$block"): the broken tape was not refused (status $status)"; exit 1; }
  fi
  [ "$(cat "$sandbox/tapes/broken.uef")" = "not a tape" ] || { echo "broken tape changed"; exit 1; }
  if [ -n "$(find "$sandbox" -name '____tmp*')" ]; then
    echo "block $(basename "$block"): work files left behind"; exit 1
  fi
  if grep -q FAILED "$block" && ! grep -qx "FAILED: tapes/broken.uef" <<<"$output"; then
    echo "block $(basename "$block") did not name the broken tape"; exit 1
  fi
  if grep -q -- '-j ' "$block"; then
    [ "$status" -ne 0 ] || { echo "parallel block hid the broken tape's failure"; exit 1; }
    # One summary line for every tape but the broken one, which failed.
    expected=$(cd "$sandbox" && find tapes -name '*.uef' | grep -v broken.uef)
    found=$(grep -E ' blocks? kept, ' "$sandbox/clean.log" | cut -d: -f1)
    [ "$(sort <<<"$expected")" = "$(sort <<<"$found")" ] || {
      printf 'parallel block: summary lines for\n%s\nnot for every tape:\n%s\n' "$found" "$expected"; exit 1; }
  fi
  # The summary lines found by grep (the error lines aside) name exactly the
  # one tape that has a file unfinished.
  if grep -q 'grep unfinished' "$block"; then
    found=$(grep -v '^kasslint: ' <<<"$output" | grep unfinished || true)
    [ "$(wc -l <<<"$found")" -eq 1 ] && grep -q '^tapes/unfinished.uef: .* files, 1 unfinished, ' <<<"$found" || {
      printf 'block %s did not list the one tape with a file unfinished:\n%s\n' "$(basename "$block")" "$output"; exit 1; }
  fi
done
# Checking a collection in CI: a failure while a tape is not clean, nothing
# written; success once every tape is clean, and still nothing written.
extract_blocks "Checking a collection in CI" "$work/check"
for block in "$work"/check/*.sh; do
  sandbox="$work/check-sandbox-$(basename "$block" .sh)"
  mkdir -p "$sandbox"
  "$build/kasslint-samples" "$sandbox/tapes" >/dev/null
  before=$(cd "$sandbox" && ls -lR --time-style=full-iso && cat tapes/* | cksum)
  status=0
  (cd "$sandbox" && PATH="$build:$PATH" bash "$block" >/dev/null 2>&1) || status=$?
  [ "$status" -ne 0 ] || { echo "block $(basename "$block") passed tapes that are not clean"; exit 1; }
  [ "$(cd "$sandbox" && ls -lR --time-style=full-iso && cat tapes/* | cksum)" = "$before" ] || {
    echo "block $(basename "$block") changed something"; exit 1; }
  (cd "$sandbox" && "$build/kasslint" -q tapes/*.uef 2>/dev/null)
  before=$(cd "$sandbox" && ls -lR --time-style=full-iso && cat tapes/* | cksum)
  (cd "$sandbox" && PATH="$build:$PATH" bash "$block") || {
    echo "block $(basename "$block") failed on clean tapes"; exit 1; }
  [ "$(cd "$sandbox" && ls -lR --time-style=full-iso && cat tapes/* | cksum)" = "$before" ] || {
    echo "block $(basename "$block") changed a clean tape"; exit 1; }
  # Clean tapes stored uncompressed would only be normalised (but for a
  # file given up, which the tape still has): the recipe that passes those
  # passes, the other fails.
  rm "$sandbox/tapes/unfinished.uef"
  for tape in "$sandbox"/tapes/*.uef; do gzip -dc "$tape" >"$tape.plain" && mv "$tape.plain" "$tape"; done
  status=0
  (cd "$sandbox" && PATH="$build:$PATH" bash "$block" >/dev/null 2>&1) || status=$?
  if grep -q 'normalised only' "$block"; then
    [ "$status" -eq 0 ] || { echo "block $(basename "$block") failed tapes only to be normalised"; exit 1; }
  else
    [ "$status" -ne 0 ] || { echo "block $(basename "$block") passed tapes not clean"; exit 1; }
  fi
done
# Performance: the benchmark command runs (in its small version here; the
# full one takes minutes and is run by hand).
extract_blocks "Performance" "$work/bench"
[ -x "$build/kasslint-bench" ] || {
  echo "no kasslint-bench in $build: it is built with the tests, or with -DKASSLINT_BENCH=ON"; exit 1; }
for block in "$work"/bench/*.sh; do
  (cd "$work/checkout" && bash -e <(sed 's/$/ --quick/' "$block") >"$work/bench.out")
  grep -q "realistic, full" "$work/bench.out" || { echo "benchmark printed no figures"; exit 1; }
done
echo "README commands work"
