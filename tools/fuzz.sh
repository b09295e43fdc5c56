#!/usr/bin/env bash
# libFuzzer runs of the request dispatcher and of the packet and delta codec,
# under AddressSanitizer and UBSan, each for SECONDS (default 60). Builds its
# own clang build folder (build-fuzz/, or $KVL_FUZZ_DIR), starts each fuzzer
# from the crafted requests of the bad-input suite, the corpus kept in the
# repository (tests/fuzz/corpus/) and the one kept from earlier runs, and
# prints one JSON line per fuzzer: executions and crashes.
# Exit status 1 when a fuzzer found a crash (the input is kept in crashes/).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-60}
DIR=${KVL_FUZZ_DIR:-$ROOT/build-fuzz}

case "$SECS" in
  -h|--help)
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
    echo "Usage: tools/fuzz.sh [SECONDS]"
    exit 0 ;;
  ''|*[!0-9]*) echo "fuzz: SECONDS must be a whole number, not '$SECS'" >&2; exit 2 ;;
esac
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
cmake --build "$DIR" --parallel "${JOBS:-$(nproc)}" --target fuzz_dispatcher fuzz_codec fuzz_seeds >/dev/null

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SEEDS=$DIR/seeds
rm -rf "$SEEDS"
"$DIR/bin/fuzz_seeds" "$SEEDS" >/dev/null
mkdir -p "$DIR/crashes"
status=0
for target in dispatcher codec; do
  corpus=$DIR/corpus/$target
  log=$DIR/fuzz_$target.log
  mkdir -p "$corpus"
  before=$(find "$DIR/crashes" -name "$target-*" | wc -l)
  set +e
  "$DIR/bin/fuzz_$target" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$DIR/crashes/$target-" "$corpus" "$SEEDS/$target" "$ROOT/tests/fuzz/corpus/$target" >"$log" 2>&1
  rc=$?
  set -e
  after=$(find "$DIR/crashes" -name "$target-*" | wc -l)
  crashes=$((after - before))
  [ $rc -ne 0 ] && [ $crashes -eq 0 ] && crashes=1
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  files=$(find "$corpus" -type f | wc -l)
  echo "{\"name\":\"fuzz_$target\",\"value\":${execs:-0},\"unit\":\"executions\",\"seconds\":$SECS,\"per_second\":${rate:-0},\"crashes\":$crashes,\"corpus\":$files}"
  if [ $crashes -ne 0 ]; then
    status=1
    echo "fuzz: $target failed (exit $rc); see $log and $DIR/crashes/" >&2
    grep -m 5 -E "ERROR|fault|runtime error" "$log" >&2 || true
  fi
done
exit $status
