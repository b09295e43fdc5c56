#!/usr/bin/env bash
# The long forms of the reliability runs: many desks at once on shared clients
# through several kvl-appserver processes on one database, then the server
# ended at every point of a save, again and again. One JSON line per run, with
# the counts lost, duplicates and partial (all must be 0); exit status 1 when
# a run is not clean. PostgreSQL runs too when KVL_TEST_PG holds a libpq
# connection string.
#
# Usage: tools/soak.sh BUILD_DIR [kvl-soak options]   (BUILD_DIR/bin/kvl-soak --help)
set -euo pipefail
if [ $# -lt 1 ] || [ "$1" = "--help" ] || [ "$1" = "-h" ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  [ $# -ge 1 ] && exit 0 || exit 2
fi
BUILD=$1
shift
cmake --build "$BUILD" --target kvl-soak kvl-appserver >/dev/null
exec "$BUILD/bin/kvl-soak" "$@"
