#!/usr/bin/env bash
# Runs every benchmark program of a build and prints their JSON lines.
# Usage: bench/run.sh BUILD_DIR [ARGS...]   (ARGS go to every program)
set -euo pipefail
if [ $# -lt 1 ] || [ "$1" = "--help" ] || [ "$1" = "-h" ]; then
  echo "Usage: bench/run.sh BUILD_DIR [ARGS...]"
  echo "Runs each executable BUILD_DIR/bin/bench_* and prints its JSON lines."
  [ $# -ge 1 ] && exit 0 || exit 2
fi
bin="$1/bin"
shift
if [ ! -d "$bin" ]; then
  echo "bench/run.sh: no folder $bin (build first)" >&2
  exit 2
fi
status=0
found=0
for exe in "$bin"/bench_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  found=1
  if ! "$exe" "$@"; then
    echo "bench/run.sh: $(basename "$exe") failed" >&2
    status=1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "bench/run.sh: no bench_* program in $bin" >&2
  exit 2
fi
exit $status
