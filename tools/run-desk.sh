#!/usr/bin/env bash
# ./dev run: sample database (made once), the application server in the
# background, then the desk with the discount screen open.
set -euo pipefail
BUILD=$1; shift
BIN=$BUILD/bin
ENGINE=sqlite3
[ "${1:-}" = "--postgres" ] && ENGINE=postgresql
[ "${1:-}" = "--firebird" ] && ENGINE=firebird

DATA=${XDG_DATA_HOME:-$HOME/.local/share}/kvl
mkdir -p "$DATA"
CONFIG=$DATA/run.ini
LOG=$DATA/appserver.log
PGDIR=$DATA/pg
PGPORT=${KVL_RUN_PGPORT:-55433}
FBDIR=$DATA/fb
FBPORT=${KVL_RUN_FBPORT:-53053}
PORT=${KVL_RUN_PORT:-7310}
PIDS=()

cleanup() {
  for pid in "${PIDS[@]:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
  if [ "$ENGINE" = postgresql ] && [ -f "$PGDIR/data/postmaster.pid" ]; then
    as_pg "$PGBIN/pg_ctl" -D "$PGDIR/data" -m fast stop >/dev/null 2>&1 || true
  fi
  if [ "$ENGINE" = firebird ]; then "$(dirname "$0")/firebird-server.sh" stop "$FBDIR"; fi
}
trap cleanup EXIT
as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

if [ "$ENGINE" = postgresql ]; then
  PGBIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  if [ ! -d "$PGDIR/data" ]; then
    mkdir -p "$PGDIR"; [ "$(id -u)" -eq 0 ] && chown postgres "$PGDIR"
    as_pg "$PGBIN/initdb" -D "$PGDIR/data" -A trust -U postgres >/dev/null
  fi
  [ "$(id -u)" -eq 0 ] && chown postgres "$PGDIR"
  as_pg "$PGBIN/pg_ctl" -D "$PGDIR/data" -o "-p $PGPORT -k $PGDIR -c listen_addresses=''" -l "$PGDIR/log" -w start >/dev/null
  CONN="host=$PGDIR port=$PGPORT user=postgres dbname=postgres"
  DBARGS=(--pg "$CONN")
  cat > "$CONFIG" <<INI
[database]
driver=postgresql
connection=$CONN
[appserver]
host=127.0.0.1
port=$PORT
INI
elif [ "$ENGINE" = firebird ]; then
  # A Firebird server of its own, its databases under $FBDIR/db.
  "$(dirname "$0")/firebird-server.sh" start "$FBDIR" "$FBPORT" >/dev/null
  DBARGS=(--config "$CONFIG")
  cat > "$CONFIG" <<INI
[database]
driver=firebird
host=127.0.0.1
port=$FBPORT
name=$FBDIR/db/company.fdb
user=SYSDBA
password_file=$FBDIR/password
[appserver]
host=127.0.0.1
port=$PORT
INI
else
  DB=$DATA/company.db
  DBARGS=(--database "$DB")
  cat > "$CONFIG" <<INI
[database]
driver=sqlite3
name=$DB
[appserver]
host=127.0.0.1
port=$PORT
INI
fi

if ! "$BIN/kvl-db" "${DBARGS[@]}" check >/dev/null 2>&1; then
  echo "run: creating the sample database (1,000 clients)"
  "$BIN/kvl-db" "${DBARGS[@]}" init
  "$BIN/kvl-db" "${DBARGS[@]}" sample --clients 1000 --rows-per-client 5
fi

"$BIN/kvl-appserver" --config "$CONFIG" >"$LOG" 2>&1 &
SERVER=$!
PIDS+=($SERVER)
# Started means its listening line came; a server that ended, or said
# nothing for 10 s, stops the run with its own words.
STARTED=0
for _ in $(seq 100); do
  if grep -q "^kvl-appserver listening on " "$LOG" 2>/dev/null; then STARTED=1; break; fi
  kill -0 "$SERVER" 2>/dev/null || break
  sleep 0.1
done
if [ $STARTED -eq 0 ]; then
  echo "run: kvl-appserver did not start (log: $LOG):" >&2
  sed 's/^/  /' "$LOG" >&2
  exit 1
fi
echo "run: $(grep -m1 "^kvl-appserver listening on " "$LOG") (log: $LOG)"

if [ -z "${DISPLAY:-}" ]; then
  SHOT=$DATA/screenshot.png
  N=99
  while [ -e /tmp/.X$N-lock ] || [ -e /tmp/.X11-unix/X$N ]; do N=$((N + 1)); done
  Xvfb :$N -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  PIDS+=($!)
  export DISPLAY=:$N
  sleep 1
  "$BIN/kvl-desk" --config "$CONFIG" --open KVL07310 &
  DESK=$!
  PIDS+=($DESK)
  sleep 4
  import -window root "$SHOT"
  echo "run: no display; the desk ran under Xvfb. Screenshot: $SHOT"
else
  "$BIN/kvl-desk" --config "$CONFIG" --open KVL07310
fi
