#!/usr/bin/env bash
# Checks that every C++ source and header under version control is formatted as .clang-format
# says, changing nothing; lists the files that differ and fails when any does.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --list   print the files it checks, one a line
#   scripts/check-format.sh --fix    format those files in place
# Only tracked files count: build trees, node_modules and scratch files are never looked at.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14

mapfile -t files < <(git ls-files -- '*.cc' '*.h')
case "${1:-}" in
  --list)
    printf '%s\n' "${files[@]}"
    exit 0
    ;;
  --fix | "") ;;
  *)
    echo "usage: $0 [--list | --fix]" >&2
    exit 2
    ;;
esac
if ! command -v "$format" >/dev/null; then
  echo "check-format: $format is not installed (scripts/setup.sh --test installs it)" >&2
  exit 2
fi
if [ "${1:-}" = --fix ]; then
  "$format" -i --style=file "${files[@]}"
  exit 0
fi

# One run over all files; each place that differs is reported as "FILE:LINE:COL: error: ...".
status=0
out=$("$format" --dry-run --Werror --style=file "${files[@]}" 2>&1) || status=$?
mapfile -t differ < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' <<<"$out" | sort -u)
if [ "$status" -ne 0 ] && [ ${#differ[@]} -eq 0 ]; then
  echo "$out" >&2
  echo "check-format: $format failed" >&2
  exit 2
fi
if [ ${#differ[@]} -gt 0 ]; then
  echo "check-format: ${#differ[@]} of ${#files[@]} files differ from .clang-format:" >&2
  printf '  %s\n' "${differ[@]}" >&2
  echo "check-format: see the changes with $format --dry-run FILE; apply them with $0 --fix" >&2
  exit 1
fi
echo "check-format: all ${#files[@]} files as .clang-format says"
