#!/usr/bin/env bash
# Many windows against bare runs, run by hand (never by CI or ctest):
#   ./bench/windows.sh [BUILD_DIR] [LIST]
# Plans 1,000 windows of 300-1000 nm in air, then times, each on a fresh
# copy of the plan: `windows plan`, `windows run -j <cores>`, GNU parallel
# running bare varnel in the same windows with the same buffer (the
# runner's reference), and `windows check`; prints the ratios and the
# runner's peak memory. Needs GNU parallel (apt-get install parallel).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
list=${2:-$build/testdata/full.list}
tool=$build/varnel-tool
varnel=$build/varnel
work=$(mktemp -d "${BENCH_WORK:-/tmp}/varnel-windows-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cores=$(nproc)
command -v parallel >/dev/null || { echo "GNU parallel is missing (apt-get install parallel)" >&2; exit 2; }
now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc -l; }

t0=$(now); "$tool" windows plan "$work/a" --list "$list" --range 300 1000 --count 1000 --air >/dev/null; t1=$(now)
plan=$(seconds "$t0" "$t1")
cp -a "$work/a" "$work/b"
sync
t0=$(now)
/usr/bin/time -f %M -o "$work/rss" "$tool" windows run "$work/a" -j "$cores" >/dev/null
t1=$(now); run=$(seconds "$t0" "$t1")
sync
t0=$(now)
ls -d "$work"/b/w[0-9]* | VARNEL_BUFFER=4M VARNEL_NO_PROGRESS=1 parallel -j "$cores" \
  'cd {} && exec '"$varnel"' >varnel.out 2>varnel.err'
t1=$(now); bare=$(seconds "$t0" "$t1")
t0=$(now); "$tool" windows check "$work/a" >/dev/null; t1=$(now)
check=$(seconds "$t0" "$t1")
for d in "$work"/a/w[0-9]*; do cmp -s "$d/fort.12" "$work/b/${d##*/}/fort.12" && cmp -s "$d/fort.93" "$work/b/${d##*/}/fort.93" \
  || { echo "window ${d##*/} differs between the runner and bare runs" >&2; exit 1; }; done
printf 'windows plan (1,000 windows)   %6.2f s\n' "$plan"
printf 'windows run -j %-3d             %6.2f s\n' "$cores" "$run"
printf 'parallel -j %-3d bare varnel    %6.2f s\n' "$cores" "$bare"
printf 'runner / parallel               %6.3f\n' "$(echo "$run / $bare" | bc -l)"
printf 'windows check                   %6.2f s\n' "$check"
printf 'runner peak RSS                 %6d KiB\n' "$(cat "$work/rss")"
