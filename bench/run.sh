#!/usr/bin/env bash
# varnel against its floors, run by hand (never by CI or ctest):
#   ./bench/run.sh [measure flags: --quick, --runs N, --only TEXT, --plan]
# Builds Release with all cores in its own build dir, makes the full-size
# source list once and hands over to build-bench/bench/measure, which holds
# the plan, the targets and the table (bench/README.md explains the rows).
#
# Environment:
#   BENCH_BUILD_DIR  build dir (default <repo>/build-bench)
#   BENCH_DATA_DIR   source list, control files and results (default <build>/data)
#   BENCH_JOBS       build jobs (default: all cores)
#   BENCH_LINES_DIR  line files (default BENCH_DATA_DIR); a whole-list line
#                    file is 2.6 GB, and 8 concurrent tenths need 2.1 GB
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
data=${BENCH_DATA_DIR:-$build/data}
lines=${BENCH_LINES_DIR:-$data}
mkdir -p "$build" "$data" "$lines"

log=$data/build.log
echo "== building Release in $build (log: $log)" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEL_TESTS=OFF >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$build" --parallel "${BENCH_JOBS:-$(nproc)}" --target varnel generate-source make-control floor measure \
  >>"$log" 2>&1 || { tail -40 "$log"; exit 1; }

list=$data/full.list
echo "== source list $list" >&2
"$build/generate-source" --out "$list" --seed 1 --reuse

exec "$build/bench/measure" --varnel "$build/varnel" --floor "$build/bench/floor" \
  --make-control "$build/make-control" --list "$list" --work "$data" --lines-dir "$lines" \
  --out "$data/results.md" "$@"
