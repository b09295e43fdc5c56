#!/usr/bin/env bash
# A Firebird server of its own for tests and ./dev run: its own root folder
# (configuration, lock files, security database), listening on loopback only,
# SYSDBA with a random password kept in a file of mode 0600.
#
#   tools/firebird-server.sh start DIR PORT   prints the KVL_TEST_FB value
#   tools/firebird-server.sh stop DIR
#
# Databases live in DIR/db (the only folder the server opens databases in).
set -euo pipefail
FB=/usr/lib/x86_64-linux-gnu/firebird/3.0
cmd=${1:-}; DIR=${2:-}
[ -n "$cmd" ] && [ -n "$DIR" ] || { echo "usage: $0 start DIR PORT | stop DIR" >&2; exit 2; }

if [ "$cmd" = stop ]; then
  if [ -f "$DIR/pid" ]; then
    kill "$(cat "$DIR/pid")" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$(cat "$DIR/pid")" 2>/dev/null || break; sleep 0.1; done
    rm -f "$DIR/pid"
  fi
  exit 0
fi
[ "$cmd" = start ] || { echo "usage: $0 start DIR PORT | stop DIR" >&2; exit 2; }
PORT=${3:?port}
[ -x /usr/sbin/firebird ] || { echo "firebird: /usr/sbin/firebird missing (firebird3.0-server)" >&2; exit 1; }

mkdir -p "$DIR/root/intl" "$DIR/lock" "$DIR/db"
DIR=$(cd "$DIR" && pwd)
for x in plugins lib UDF firebird.msg; do ln -sfn "$FB/$x" "$DIR/root/$x"; done
# The character sets' module is found only as a file of the root itself, not
# through a link out of it.
cp "$FB/intl/libfbintl.so" "$DIR/root/intl/"
cp /etc/firebird/3.0/fbintl.conf "$DIR/root/intl/"
cp /etc/firebird/3.0/plugins.conf "$DIR/root/"
cat >"$DIR/root/firebird.conf" <<CONF
RemoteServicePort = $PORT
RemoteBindAddress = 127.0.0.1
IpcName = kvl_fb_$PORT
ServerMode = Super
AuthServer = Srp
AuthClient = Srp
UserManager = Srp
WireCrypt = Enabled
SecurityDatabase = $DIR/security3.fdb
DatabaseAccess = Restrict $DIR
UdfAccess = None
CONF
: >"$DIR/root/databases.conf"

export FIREBIRD=$DIR/root FIREBIRD_LOCK=$DIR/lock FIREBIRD_TMP=$DIR/lock
if [ ! -f "$DIR/password" ]; then
  (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$DIR/password")
fi
if [ ! -f "$DIR/security3.fdb" ]; then
  echo "create database '$DIR/security3.fdb';" | isql-fb -q >/dev/null
fi
# Embedded, no password asked; the statement goes on isql's standard input,
# never on a command line.
printf "create or alter user SYSDBA password '%s' using plugin Srp;\ncommit;\n" "$(cat "$DIR/password")" |
  isql-fb -q -user SYSDBA "$DIR/security3.fdb" >/dev/null

/usr/sbin/firebird >"$DIR/server.log" 2>&1 &
echo $! >"$DIR/pid"
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
    echo "host=127.0.0.1 port=$PORT dir=$DIR/db user=SYSDBA password_file=$DIR/password"
    exit 0
  fi
  kill -0 "$(cat "$DIR/pid")" 2>/dev/null || break
  sleep 0.1
done
echo "firebird: the server did not start; see $DIR/server.log" >&2
exit 1
