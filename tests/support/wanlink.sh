#!/usr/bin/env bash
# A delayed, rate-limited link on this machine, for tests and benchmarks: a
# network namespace (the far side: the server, its database) joined to this
# one through two VDE switches and a wirefilter between them. The packets
# cross a real Ethernet hop, so TCP itself (handshake, slow start, window,
# acknowledgements) runs end to end over the delay; nothing leaves the machine.
#
#   wanlink.sh up RTT_MS MBIT     make a link; prints "ns=NAME near=ADDR far=ADDR dir=DIR"
#   wanlink.sh set NAME RTT_MS MBIT  change its delay and rate (MBIT 0: no limit)
#   wanlink.sh down NAME          remove it and stop its processes
#
# Needs root and Debian's vde2 (vde_switch, wirefilter). The delay is half
# the round trip each way; the rate holds in both directions. A link whose
# maker (the process that ran "up") is gone is taken down by the next "up".
set -euo pipefail

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
}

die() { echo "wanlink.sh: $*" >&2; exit 1; }

need() {
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
    die "vde_switch and wirefilter are missing (Debian package vde2)"
  [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces and tap devices)"
}

# RTT in ms and Mbit/s -> wirefilter's one-way delay (ms) and rate (bytes/s).
start_filter() {
  local dir=$1 rtt=$2 mbit=$3 args=()
  [[ $rtt =~ ^[0-9]+$ && $mbit =~ ^[0-9]+$ ]] || die "RTT_MS and MBIT are whole numbers"
  [ "$rtt" -gt 0 ] && args+=(-d "$((rtt / 2))")
  [ "$mbit" -gt 0 ] && args+=(-b "$((mbit * 125000))")
  if [ -f "$dir/filter.pid" ]; then
    kill "$(cat "$dir/filter.pid")" 2>/dev/null || true
    rm -f "$dir/filter.pid"
  fi
  wirefilter -v "$dir/near:$dir/far" "${args[@]}" --daemon -p "$dir/filter.pid"
  local i
  for i in $(seq 50); do [ -s "$dir/filter.pid" ] && break; sleep 0.02; done
  echo "$rtt $mbit" >"$dir/params"
}

# Links whose maker is gone (a test that crashed) are taken down first.
sweep() {
  local d owner
  for d in /run/kvl-wan/kvlwan-*; do
    [ -f "$d/owner" ] || continue
    owner=$(cat "$d/owner")
    kill -0 "$owner" 2>/dev/null || cmd_down "$(basename "$d")" 2>/dev/null || true
  done
}

cmd_up() {
  [ $# -eq 2 ] || die "up takes RTT_MS MBIT"
  need
  sweep
  local n ns=""
  for n in $(seq 1 250); do
    if ip netns add "kvlwan-$n" 2>/dev/null; then ns="kvlwan-$n"; break; fi
  done
  [ -n "$ns" ] || die "no free namespace name kvlwan-1..250"
  local dir=/run/kvl-wan/$ns
  mkdir -p "$dir"
  echo "$PPID" >"$dir/owner"
  # Whatever fails from here leaves nothing behind.
  trap 'cmd_down "$ns" >/dev/null 2>&1' ERR
  local near=kvlw${n}n far=kvlw${n}f i
  vde_switch -s "$dir/near" -t "$near" -d -p "$dir/near.pid" >/dev/null
  vde_switch -s "$dir/far" -t "$far" -d -p "$dir/far.pid" >/dev/null
  for i in $(seq 100); do ip link show "$far" >/dev/null 2>&1 && ip link show "$near" >/dev/null 2>&1 && break; sleep 0.02; done
  ip link set "$far" netns "$ns"
  ip addr add "10.231.$n.1/24" dev "$near"
  ip link set "$near" up
  ip -n "$ns" addr add "10.231.$n.2/24" dev "$far"
  ip -n "$ns" link set "$far" up
  ip -n "$ns" link set lo up
  start_filter "$dir" "$1" "$2"
  trap - ERR
  echo "ns=$ns near=10.231.$n.1 far=10.231.$n.2 dir=$dir"
}

cmd_set() {
  [ $# -eq 3 ] || die "set takes NAME RTT_MS MBIT"
  local dir=/run/kvl-wan/$1
  [ -d "$dir" ] || die "no link $1"
  start_filter "$dir" "$2" "$3"
}

# A switch whose tap went with its namespace may linger on SIGTERM: SIGKILL
# after a second.
stop_pid() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 20); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
}

cmd_down() {
  [ $# -eq 1 ] || die "down takes NAME"
  local dir=/run/kvl-wan/$1 f
  [[ $1 =~ ^kvlwan-[0-9]+$ ]] || die "not a link name: $1"
  for f in filter near far; do
    [ -f "$dir/$f.pid" ] && stop_pid "$(cat "$dir/$f.pid")"
  done
  ip netns del "$1" 2>/dev/null || true
  rm -rf "$dir"
}

case "${1:-}" in
  up) shift; cmd_up "$@" ;;
  set) shift; cmd_set "$@" ;;
  down) shift; cmd_down "$@" ;;
  -h|--help|help) usage ;;
  *) usage >&2; exit 2 ;;
esac
