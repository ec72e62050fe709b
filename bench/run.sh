#!/usr/bin/env bash
# varnel against its physical floors, run by hand (never by CI):
#   ./bench/run.sh
# Builds Release in its own build dir, makes a full-size source list once,
# measures varnel and the floors in the same run and prints a table of
# medians and ratios against the targets. bench/README.md explains each row.
#
# Environment:
#   BENCH_BUILD_DIR  build dir (default <repo>/build-bench)
#   BENCH_DATA_DIR   source list, control files and results (default <build>/data)
#   BENCH_LINES_DIR  line files (default BENCH_DATA_DIR); needs about 6 GB
#                    free: two whole-list line files at once
#   BENCH_RUNS       runs per median (default 3)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
data=${BENCH_DATA_DIR:-$build/data}
runs=${BENCH_RUNS:-3}
buffer=1M
buffer_kib=1024
out_dir=${BENCH_LINES_DIR:-$data}
mkdir -p "$build" "$data" "$out_dir"
data=$(cd "$data" && pwd)
out_dir=$(cd "$out_dir" && pwd)
report=$data/results.md
details=$data/details.txt

say() { echo "== $*" >&2; }

# ---- build ----------------------------------------------------------------
generator=()
if command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
say "configuring Release in $build"
log=$data/cmake.log
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 || { cat "$log"; exit 1; }
targets=(varnel generate-source make-control floor)
if cmake --build "$build" --target help | grep -qE '(^|\.\.\. )conversion_bench([: ]|$)'; then targets+=(conversion_bench); fi
cmake --build "$build" --target "${targets[@]}" >>"$log" 2>&1 || { tail -40 "$log"; exit 1; }
varnel=$build/varnel
floor=$build/bench/floor
mkctl=$build/make-control

list=$data/full.list
say "source list $list"
"$build/generate-source" --out "$list" --seed 1 --reuse
list_bytes=$(stat -c %s "$list")
# Every run reads this one list; a list changed under the run spoils the rest.
check_list() {
  if [ "$(stat -c %s "$list")" != "$list_bytes" ]; then
    echo "the source list $list changed during the run (now $(stat -c %s "$list") bytes)" >&2
    exit 1
  fi
}
"$floor" read "$list" 1048576  # into the page cache before anything is timed

: >"$details"
note() { echo "$*" >>"$details"; }
note "machine: $(nproc) cores; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'); kernel $(uname -r)"
note "data dir: $data ($(df -h "$data" | awk 'NR==2 {print $1 ", " $4 " free"}'))"
note "line files: $out_dir ($(df -h "$out_dir" | awk 'NR==2 {print $1 ", " $4 " free"}'))"

# ---- helpers --------------------------------------------------------------
# Middle value of the arguments (the lower middle for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
max() { printf '%s\n' "$@" | sort -g | tail -1; }
calc() { awk "BEGIN {printf \"%.6g\", $*}"; }
bytes() { stat -c %s "$1"; }

# Fresh line, spare and control files for the run named $1: the line file
# is $out_dir/$1.lines, the others $data/$1.spare and $data/$1.control.
prepare() {  # name ifvac wlbeg wlend
  : >"$out_dir/$1.lines"
  : >"$data/$1.spare"
  "$mkctl" --out "$data/$1.control" NLINES=0 IFVAC="$2" WLBEG="$3" WLEND="$4" RATIOLG=2e-6 LINOUT=1
}
cleanup() { rm -f "$out_dir/$1.lines" "$data/$1.spare" "$data/$1.control"; }

# Runs CMD with the units of run $1 attached and the buffer $2 (0: none).
with_units() {  # name buffer cmd...
  local n=$1 b=$2
  shift 2
  FORT11=$list FORT12=$out_dir/$n.lines FORT14=$data/$n.spare FORT93=$data/$n.control \
    VARNEL_BUFFER=$b "$@"
}

# One timed run; prints "WALL RSS_KIB USER SYS".
timed_varnel() {  # name ifvac wlbeg wlend buffer
  local out status=0
  prepare "$1" "$2" "$3" "$4"
  sync  # write-back of earlier files stays out of this run
  out=$(with_units "$1" "$5" "$floor" time "$varnel") || status=$?
  if [ "$status" -ne 0 ]; then echo "varnel failed with status $status ($1)" >&2; exit 1; fi
  echo "$out"
}

declare -A T BEST RSS USER SYS LINES SAME
min() { printf '%s\n' "$@" | sort -g | head -1; }

# How many runs a median takes. Runs of a few seconds or less are noisy
# against what they measure (a narrow window lasts milliseconds; writing
# 2.6 GB to the page cache takes 0.7 s or several seconds, by the state of
# the machine's memory), and cheap: they get three times the runs.
long=$runs
short=$((3 * runs))

# Medians of n runs of one window in one mode; keeps the last line file for
# the comparison of modes.
measure_window() {  # key ifvac wlbeg wlend buffer n [warm]
  local key=$1 n=$6 walls=() rsss=() users=() syss=() w r u c i out
  if [ "${7:-}" = warm ]; then timed_varnel "$key" "$2" "$3" "$4" "$5" >/dev/null; fi
  for ((i = 1; i <= n; i++)); do
    rm -f "$out_dir/$key.lines"
    out=$(timed_varnel "$key" "$2" "$3" "$4" "$5")
    read -r w r u c <<<"$out"
    walls+=("$w"); rsss+=("$r"); users+=("$u"); syss+=("$c")
  done
  check_list
  T[$key]=$(median "${walls[@]}")
  BEST[$key]=$(min "${walls[@]}")
  RSS[$key]=$(max "${rsss[@]}")
  USER[$key]=$(median "${users[@]}")
  SYS[$key]=$(median "${syss[@]}")
  LINES[$key]=$(($(bytes "$out_dir/$key.lines") / 40))
  note "$key: wall ${walls[*]} s; user ${users[*]} s; sys ${syss[*]} s; peak RSS ${rsss[*]} KiB; ${LINES[$key]} lines"
  rm -f "$data/$key.spare" "$data/$key.control"
}

# Both modes of one window, then their appended bytes compared. The
# buffered runs come first: after a default run (70 s of small writes) the
# first large writer of the machine is slow.
measure_pair() {  # name ifvac wlbeg wlend n_default n_buffered [warm]
  local name=$1
  say "window $name ($3 .. $4 nm, IFVAC=$2): VARNEL_BUFFER=$buffer, then default"
  measure_window "$name.buffered" "$2" "$3" "$4" "$buffer" "$6" "${7:-}"
  measure_window "$name.default" "$2" "$3" "$4" 0 "$5" "${7:-}"
  if cmp -s "$out_dir/$name.default.lines" "$out_dir/$name.buffered.lines"; then
    SAME[$name]=identical
  else
    SAME[$name]=DIFFER
  fi
  cleanup "$name.default"
  cleanup "$name.buffered"
}

timed_floor() {  # key n args...
  local key=$1 n=$2 walls=() users=() syss=() w r u c i out
  shift 2
  for ((i = 1; i <= n; i++)); do
    sync
    out=$("$floor" time "$floor" "$@")
    read -r w r u c <<<"$out"
    walls+=("$w"); users+=("$u"); syss+=("$c")
    rm -f "$out_dir/floor.out"
  done
  check_list
  T[$key]=$(median "${walls[@]}")
  BEST[$key]=$(min "${walls[@]}")
  USER[$key]=$(median "${users[@]}")
  SYS[$key]=$(median "${syss[@]}")
  note "$key: wall ${walls[*]} s; user ${users[*]} s; sys ${syss[*]} s"
}

# k runs at once, each with its own line and control files; medians of the
# wall time until the last of them ends. The runs are varnel on one window
# (kind varnel, arg the buffer) or the write floor with the same bytes
# (kind floor, arg the block size).
measure_concurrent() {  # key k kind arg ifvac wlbeg wlend
  local key=$1 k=$2 kind=$3 arg=$4 walls=() i j t0 t1 pids status
  say "$k concurrent runs ($key)"
  for ((i = 1; i <= runs; i++)); do
    for ((j = 1; j <= k; j++)); do prepare "c$j" "$5" "$6" "$7"; done
    sync
    pids=()
    t0=$(date +%s%N)
    for ((j = 1; j <= k; j++)); do
      if [ "$kind" = varnel ]; then
        with_units "c$j" "$arg" "$floor" time "$varnel" >"$data/c$j.time" &
      else
        "$floor" time "$floor" write "${LINES[tenth.default]}" "$arg" "$out_dir/c$j.lines" >"$data/c$j.time" &
      fi
      pids+=($!)
    done
    for pid in "${pids[@]}"; do
      status=0; wait "$pid" || status=$?
      if [ "$status" -ne 0 ]; then echo "a concurrent run failed with status $status" >&2; exit 1; fi
    done
    t1=$(date +%s%N)
    walls+=("$(calc "($t1 - $t0) / 1e9")")
    note "$key batch $i: each $(cat "$data"/c*.time | awk '{printf "%s ", $1}')s"
    for ((j = 1; j <= k; j++)); do cleanup "c$j"; rm -f "$data/c$j.time"; done
  done
  check_list
  T[$key]=$(median "${walls[@]}")
  note "$key: batch wall ${walls[*]} s"
}

# ---- windows --------------------------------------------------------------
# The generated list runs from 300 nm to 9999.98 nm, about 9.4 lines per KWL
# step, ascending. WLMIN = WLBEG - 1 and WLMAX = WLEND + 1.
whole=(100 20000)       # 65,912,355 lines (the search ends at record 2)
tenth=(1000 1420)       # about 6.6 million lines
narrow_vac=(200 299.005)   # WLMAX 300.005 nm: a few hundred lines from the list start
narrow_air=(200 298.92)    # air shifts the list start to about 299.913 nm
profile=(500 505)       # about 260,000 lines, for callgrind

measure_pair whole_vacuum 1 "${whole[@]}" "$long" "$short"
measure_pair whole_air 0 "${whole[@]}" "$long" "$short"
measure_pair tenth 1 "${tenth[@]}" "$long" "$short"
measure_pair narrow_vacuum 1 "${narrow_vac[@]}" "$short" "$short" warm
measure_pair narrow_air 0 "${narrow_air[@]}" "$short" "$short" warm

lines=${LINES[whole_vacuum.default]}

# ---- floors ---------------------------------------------------------------
say "floors for $lines lines"
timed_floor write40 "$long" write "$lines" 40 "$out_dir/floor.out"
timed_floor write1m "$short" write "$lines" 1048576 "$out_dir/floor.out"
timed_floor read1m "$short" read "$list" 1048576
timed_floor read256k "$short" read "$list" 262144
timed_floor read64k "$short" read "$list" 65536
timed_floor explog "$short" explog "$lines"

# ---- concurrency ----------------------------------------------------------
cores=$(nproc)
conc_ks=()
for k in 4 8; do if [ "$cores" -ge "$k" ]; then conc_ks+=("$k"); fi; done
# The write floors on the tenth window's bytes show what the machine itself
# allows: k writers of separate files on one file system.
timed_floor tenth.write40 "$long" write "${LINES[tenth.default]}" 40 "$out_dir/floor.out"
timed_floor tenth.write1m "$short" write "${LINES[tenth.default]}" 1048576 "$out_dir/floor.out"
for k in "${conc_ks[@]}"; do
  measure_concurrent "conc$k.default" "$k" varnel 0 1 "${tenth[@]}"
  measure_concurrent "conc$k.buffered" "$k" varnel "$buffer" 1 "${tenth[@]}"
  measure_concurrent "conc$k.write40" "$k" floor 40 1 "${tenth[@]}"
  measure_concurrent "conc$k.write1m" "$k" floor 1048576 1 "${tenth[@]}"
done

# ---- per-line conversion (Google Benchmark) -------------------------------
declare -A GB
if [ -x "$build/bench/conversion_bench" ]; then
  say "conversion_bench"
  "$build/bench/conversion_bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null >"$data/conversion_bench.csv"
  # Medians when there are repetitions, else the single rows.
  while IFS=, read -r name _ real _ unit _; do
    name=${name//\"/}
    case $name in
      *_median) GB[${name%_median}]="$real $unit" ;;
      *_mean | *_stddev | *_cv | name) ;;
      *) if [ -z "${GB[$name]:-}" ]; then GB[$name]="$real $unit"; fi ;;
    esac
  done <"$data/conversion_bench.csv"
fi

# ---- instructions per line ------------------------------------------------
# perf counters where the machine has them, else callgrind (user space only:
# the kernel's side of each write call is not counted there).
declare -A IR
count_instructions() {  # key ifvac wlbeg wlend buffer -> IR[key]
  local p=ir.$1 n
  prepare "$p" "$2" "$3" "$4"
  if [ "$counter" = perf ]; then
    n=$(with_units "$p" "$5" perf stat -x, -e instructions:u "$varnel" 2>&1 >/dev/null |
        awk -F, '/instructions/ {print $1}')
  else
    with_units "$p" "$5" valgrind --tool=callgrind --callgrind-out-file="$data/callgrind.$1" \
      "$varnel" >/dev/null 2>"$data/$p.valgrind"
    n=$(awk '/summary:/ {print $2}' "$data/callgrind.$1")
  fi
  IR[$1]=$n
  LINES[ir.$1]=$(($(bytes "$out_dir/$p.lines") / 40))
  cleanup "$p"
  rm -f "$data/$p.valgrind"
}
counter=none
if command -v perf >/dev/null && perf stat -e instructions:u true 2>&1 | grep -q '[0-9] *instructions'; then
  counter=perf
elif command -v valgrind >/dev/null; then
  counter=callgrind
fi
if [ "$counter" != none ]; then
  say "instructions per line ($counter)"
  count_instructions profile.default 1 "${profile[@]}" 0
  count_instructions profile.buffered 1 "${profile[@]}" "$buffer"
  count_instructions narrow.buffered 1 "${narrow_vac[@]}" "$buffer"
  if [ "$counter" = callgrind ]; then
    callgrind_annotate "$data/callgrind.profile.buffered" >"$data/profile.buffered.txt" 2>/dev/null || true
    callgrind_annotate --inclusive=yes "$data/callgrind.profile.buffered" \
      >"$data/profile.buffered.inclusive.txt" 2>/dev/null || true
    callgrind_annotate --inclusive=yes "$data/callgrind.narrow.buffered" \
      >"$data/profile.narrow.inclusive.txt" 2>/dev/null || true
  fi
fi

# ---- table ----------------------------------------------------------------
fmt_s() { awk -v v="$1" 'BEGIN {if (v < 0.1) printf "%.2f ms", v * 1000; else printf "%.2f s", v}'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {ok = (op == "<=") ? v <= t : (op == "<") ? v < t : v >= t; print ok ? "holds" : "MISSED"}'; }
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }

floor_default=$(calc "${T[write40]} + ${T[explog]}")
floor_buffered=$(calc "${T[read1m]} + ${T[write1m]} + ${T[explog]}")
{
  echo "Medians of $long runs ($short for runs of a few seconds or less: buffered, narrow, the floors but the 40-byte writes), wall time of the whole process; $(nproc) cores; $lines lines ($((lines * 40)) bytes) in the whole list; buffered = VARNEL_BUFFER=$buffer."
  echo
  row "Measurement" "Median" "Compared with" "Ratio" "Target" "Verdict"
  row "---" "---:" "---" "---:" "---" "---"
  for w in vacuum air; do
    k=whole_$w.default
    r=$(calc "${T[$k]} / $floor_default")
    row "whole list, $w, default" "$(fmt_s "${T[$k]}")" "40-byte writes + exp/log: $(fmt_s "$floor_default")" \
      "$(calc "int($r * 1000 + 0.5) / 1000")" "≤ 1.15" "$(verdict "$r" "<=" 1.15)"
  done
  for w in vacuum air; do
    k=whole_$w.buffered
    r=$(calc "${T[$k]} / $floor_buffered")
    row "whole list, $w, buffered" "$(fmt_s "${T[$k]}")" "read + 1 MiB writes + exp/log: $(fmt_s "$floor_buffered")" \
      "$(calc "int($r * 1000 + 0.5) / 1000")" "≤ 1.2" "$(verdict "$r" "<=" 1.2)"
  done
  for m in default buffered; do
    row "tenth window ${tenth[0]}..${tenth[1]} nm, vacuum, $m (${LINES[tenth.$m]} lines)" "$(fmt_s "${T[tenth.$m]}")" \
      "" "" "" ""
  done
  for w in vacuum air; do
    for m in default buffered; do
      k=narrow_$w.$m
      row "narrow window, $w, $m (${LINES[$k]} lines)" "$(fmt_s "${T[$k]}")" "" "" "< 5 ms" \
        "$(verdict "${T[$k]}" "<" 0.005)"
    done
  done
  for w in vacuum air; do
    row "peak RSS, whole list, $w, default" "${RSS[whole_$w.default]} KiB" "" "" "< 8192 KiB" \
      "$(verdict "${RSS[whole_$w.default]}" "<" 8192)"
    row "peak RSS, whole list, $w, buffered" "${RSS[whole_$w.buffered]} KiB" "" "" "< $((8192 + buffer_kib)) KiB" \
      "$(verdict "${RSS[whole_$w.buffered]}" "<" $((8192 + buffer_kib)))"
  done
  for k in "${conc_ks[@]}"; do
    for m in default buffered; do
      th=$(calc "$k * ${T[tenth.$m]} / ${T[conc$k.$m]}")
      row "$k concurrent tenth windows, $m" "$(fmt_s "${T[conc$k.$m]}")" "one run: $(fmt_s "${T[tenth.$m]}")" \
        "throughput $(calc "int($th * 100 + 0.5) / 100")×" "≥ $(calc "0.75 * $k")×" "$(verdict "$th" ">=" "$(calc "0.75 * $k")")"
    done
    for m in write40 write1m; do
      th=$(calc "$k * ${T[tenth.$m]} / ${T[conc$k.$m]}")
      [ "$m" = write40 ] && calls="40-byte" || calls="1 MiB"
      row "$k concurrent write floors, the tenth's bytes in $calls calls" "$(fmt_s "${T[conc$k.$m]}")" \
        "one: $(fmt_s "${T[tenth.$m]}")" "throughput $(calc "int($th * 100 + 0.5) / 100")×" "(machine)" ""
    done
  done
  for w in whole_vacuum whole_air tenth narrow_vacuum narrow_air; do
    row "output bytes, $w: default vs buffered" "${SAME[$w]}" "cmp" "" "identical" \
      "$([ "${SAME[$w]}" = identical ] && echo holds || echo MISSED)"
  done
  row "floor: $lines × 40-byte writes" "$(fmt_s "${T[write40]}")" "" "" "" ""
  row "floor: same bytes in 1 MiB writes" "$(fmt_s "${T[write1m]}")" "" "" "" ""
  row "floor: read the list, 1 MiB blocks" "$(fmt_s "${T[read1m]}")" "" "" "" ""
  row "floor: read the list, 256 KiB blocks" "$(fmt_s "${T[read256k]}")" "" "" "" ""
  row "floor: read the list, 64 KiB blocks" "$(fmt_s "${T[read64k]}")" "" "" "" ""
  row "floor: $lines exp + log" "$(fmt_s "${T[explog]}")" "" "" "" ""
  for b in BM_Line/vacuum BM_Line/air BM_ExpLog; do
    if [ -n "${GB[$b]:-}" ]; then row "conversion_bench $b" "${GB[$b]}" "per line" "" "" ""; fi
  done
  if [ "$counter" != none ]; then
    d=$((${LINES[ir.profile.buffered]} - ${LINES[ir.narrow.buffered]}))
    row "instructions per line, buffered ($counter)" \
      "$(calc "int((${IR[profile.buffered]} - ${IR[narrow.buffered]}) / $d + 0.5)")" \
      "window ${profile[0]}..${profile[1]} nm minus narrow window" "" "" ""
    row "instructions per line, default, user space ($counter)" \
      "$(calc "int((${IR[profile.default]} - ${IR[narrow.buffered]}) / $d + 0.5)")" "same" "" "" ""
    row "instructions, narrow window, whole process ($counter)" "${IR[narrow.buffered]}" "" "" "" ""
    if [ "$counter" = callgrind ]; then
      for f in packLine lineWavelengths convertLines; do
        n=$(awk -v f="varnel::$f(" 'index($0, f) {gsub(",", "", $1); print $1; exit}' \
            "$data/profile.buffered.inclusive.txt")
        if [ -n "$n" ]; then
          row "instructions per line in $f, inclusive (callgrind, buffered)" \
            "$(calc "int($n / ${LINES[ir.profile.buffered]} + 0.5)")" "" "" "" ""
        fi
      done
    fi
  fi
  echo
  echo "Where the wall time goes: CPU time of the whole process (medians), and the best run:"
  echo
  row "Run" "Wall" "User" "System" "Best wall" "Best-run ratio"
  row "---" "---:" "---:" "---:" "---:" "---:"
  best_default=$(calc "${BEST[write40]} + ${BEST[explog]}")
  best_buffered=$(calc "${BEST[read1m]} + ${BEST[write1m]} + ${BEST[explog]}")
  for k in whole_vacuum.default whole_air.default whole_vacuum.buffered whole_air.buffered tenth.default tenth.buffered \
    write40 write1m read1m explog; do
    case $k in
      *.default) ratio=$(calc "int(${BEST[$k]} / $best_default * 1000 + 0.5) / 1000") ;;
      *.buffered) ratio=$(calc "int(${BEST[$k]} / $best_buffered * 1000 + 0.5) / 1000") ;;
      *) ratio="" ;;
    esac
    case $k in tenth.*) ratio="" ;; esac
    row "$k" "$(fmt_s "${T[$k]}")" "$(fmt_s "${USER[$k]}")" "$(fmt_s "${SYS[$k]}")" "$(fmt_s "${BEST[$k]}")" "$ratio"
  done
  echo
  echo "Read-ahead block of unit 11: kReadAheadBytes = $(sed -n 's/.*kReadAheadBytes = \(.*\);/\1/p' "$root/src/io/direct_read_ahead.h")."
} >"$report"

if [ "$counter" = callgrind ]; then
  {
    echo
    echo "Callgrind, buffered window ${profile[0]}..${profile[1]} nm (${LINES[ir.profile.buffered]} lines), own instructions, top 12:"
    echo
    grep -E '^ *[0-9,]+ +\( *[0-9.]+%\) ' "$data/profile.buffered.txt" | sed -n 2,13p | sed 's/^/    /'
  } >>"$report"
fi

echo
cat "$report"
echo
echo "details: $details; table: $report"
if [ "$counter" = callgrind ]; then echo "profiles: $data/profile.*.txt"; fi
