#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what .clang-format makes of it.
# With --fix, rewrites them in place instead.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
case "${1:-}" in
  -h|--help)
    echo "Usage: tools/check-format.sh [--fix]"
    echo "Checks every tracked .cpp and .h file against .clang-format (clang-format --dry-run -Werror)."
    exit 0 ;;
esac
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if clang-format --dry-run -Werror "${files[@]}"; then
  echo "format: ${#files[@]} files follow .clang-format"
else
  echo "format: the files above differ from .clang-format; run tools/check-format.sh --fix" >&2
  exit 1
fi
