#!/usr/bin/env bash
# Applies .clang-format to the project's own sources; with --check, changes nothing and fails
# (listing the files) when a file deviates from it.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h' '*.c')
if [ "${1:-}" = "--check" ]; then
  bad=$(for f in $files; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"
  done)
  if [ -n "$bad" ]; then
    echo "format: these files deviate from .clang-format (run scripts/format.sh):"
    echo "$bad"
    exit 1
  fi
  echo "format: all files follow .clang-format"
  exit 0
fi
echo "$files" | xargs clang-format -i
