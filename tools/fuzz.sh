#!/usr/bin/env bash
# libFuzzer runs of every fuzz target (tests/fuzz/: the request dispatcher,
# the packet and delta codec, the CSV reader, the users file, the settings
# INI, the TLS settings, the edit masks, the HTTP request head through the
# real server), under AddressSanitizer and UBSan, each for SECONDS (default
# 60), at most $FUZZ_JOBS (default 3) at a time. With $KVL_FUZZ_RUNS each runs
# that many executions instead. Builds its own clang build folder
# (build-fuzz/, or $KVL_FUZZ_DIR), starts each fuzzer from the crafted
# requests of the bad-input suite, the corpus kept in the repository
# (tests/fuzz/corpus/) and the one kept from earlier runs, and prints one
# JSON line per fuzzer: executions and crashes. $KVL_FUZZ_TARGETS picks some.
# Exit status 1 when a fuzzer found a crash (the input is kept in crashes/).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-60}
DIR=${KVL_FUZZ_DIR:-$ROOT/build-fuzz}
ALL="dispatcher codec csv users settings tlssettings editmask httphead"
TARGETS=${KVL_FUZZ_TARGETS:-$ALL}
PAR=${FUZZ_JOBS:-3}
RUNS=${KVL_FUZZ_RUNS:-}

case "$SECS" in
  -h|--help)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    echo "Usage: tools/fuzz.sh [SECONDS]"
    exit 0 ;;
  ''|*[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$SECS'" >&2; exit 2 ;;
esac
case "$PAR$RUNS" in
  *[!0-9]*) echo "fuzz: FUZZ_JOBS and KVL_FUZZ_RUNS must be whole numbers" >&2; exit 2 ;;
esac
for t in $TARGETS; do
  case " $ALL " in *" $t "*) ;; *) echo "fuzz: unknown target '$t' (targets: $ALL)" >&2; exit 2 ;; esac
done
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ is not installed; ./dev setup installs clang and libclang-rt-14-dev" >&2
  exit 2
fi

if [ ! -f "$DIR/build.ninja" ]; then
  FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DKVL_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
build=(fuzz_seeds)
for t in $TARGETS; do build+=("fuzz_$t"); done
cmake --build "$DIR" --parallel "${JOBS:-$(nproc)}" --target "${build[@]}" >/dev/null

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SEEDS=$DIR/seeds
rm -rf "$SEEDS"
"$DIR/bin/fuzz_seeds" "$SEEDS" >/dev/null
mkdir -p "$DIR/crashes"

# One fuzzer; its JSON line goes to $DIR/fuzz_TARGET.json.
fuzz_one() {
  local target=$1 corpus=$DIR/corpus/$1 log=$DIR/fuzz_$1.log rc before after crashes execs rate files
  local seeds=()
  mkdir -p "$corpus"
  [ -d "$SEEDS/$target" ] && seeds+=("$SEEDS/$target")
  local limit=(-max_total_time="$SECS")
  [ -n "$RUNS" ] && limit=(-runs="$RUNS")
  before=$(find "$DIR/crashes" -name "$target-*" | wc -l)
  set +e
  "$DIR/bin/fuzz_$target" "${limit[@]}" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$DIR/crashes/$target-" "$corpus" "${seeds[@]}" \
    "$ROOT/tests/fuzz/corpus/$target" >"$log" 2>&1
  rc=$?
  set -e
  after=$(find "$DIR/crashes" -name "$target-*" | wc -l)
  crashes=$((after - before))
  [ $rc -ne 0 ] && [ $crashes -eq 0 ] && crashes=1
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  files=$(find "$corpus" -type f | wc -l)
  secs=$(sed -n 's/.*Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  echo "{\"name\":\"fuzz_$target\",\"value\":${execs:-0},\"unit\":\"executions\",\"seconds\":${secs:-$SECS},\"per_second\":${rate:-0},\"crashes\":$crashes,\"corpus\":$files}" >"$DIR/fuzz_$target.json"
}

running=0
for target in $TARGETS; do
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$PAR" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

status=0
for target in $TARGETS; do
  line=$(cat "$DIR/fuzz_$target.json")
  echo "$line"
  case "$line" in
    *'"crashes":0,'*) ;;
    *)
      status=1
      echo "fuzz: $target failed; see $DIR/fuzz_$target.log and $DIR/crashes/" >&2
      grep -m 5 -E "ERROR|fault|runtime error" "$DIR/fuzz_$target.log" >&2 || true ;;
  esac
done
exit $status
