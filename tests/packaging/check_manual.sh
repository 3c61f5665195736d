#!/usr/bin/env bash
# check_manual.sh MANPAGE - shows that the manual page renders without a
# single warning.
set -euo pipefail
page=$1
if ! command -v groff >/dev/null 2>&1; then
  echo "groff not found: manual page not checked"
  exit 77
fi
warnings=$(groff -ww -man -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf '%s\n' "$warnings"
  exit 1
fi
# Every section a reader looks for is there.
for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT "EXIT STATUS" FILES NOTES EXAMPLES; do
  grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" || { echo "no section $section"; exit 1; }
done
echo "manual page clean"
