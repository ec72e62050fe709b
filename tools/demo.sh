#!/usr/bin/env bash
# The demo of the README: installs what the build lacks (tools/setup.sh),
# builds varnel and varnel-tool, generates a full-size source list and a
# control file in ./demo, runs one window there and shows what was appended.
# VARNEL_BUILD_DIR picks another build directory, VARNEL_JOBS the number of
# parallel build jobs (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VARNEL_BUILD_DIR:-$root/build}
jobs=${VARNEL_JOBS:-$(nproc 2>/dev/null || echo 2)}
demo=$root/demo
log=$build/demo-build.log
tool=$build/varnel-tool

stage() { echo "[$1/7] $2"; }
mb() { echo "$(( ($(du -sb "$1" | cut -f1) + 500000) / 1000000 )) MB"; }
# Build output goes to a log, shown only when a step fails.
quiet() {
  if ! "$@" >>"$log" 2>&1; then
    echo "demo: failed: $*; the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

stage 1 "checking the Debian packages the build needs (tools/setup.sh build)"
"$root/tools/setup.sh" build

mkdir -p "$build"
: >"$log"
if [ -f "$build/CMakeCache.txt" ]; then
  stage 2 "configuring $build again (its generator and options stay)"
  quiet cmake -S "$root" -B "$build"
else
  # The demo needs no GoogleTest; tools/test.sh turns the tests on later.
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  stage 2 "configuring $build (${generator[1]:-Unix Makefiles}, Release, tests off)"
  quiet cmake -S "$root" -B "$build" "${generator[@]}" -DVARNEL_TESTS=OFF
fi

stage 3 "building varnel and varnel-tool with $jobs jobs (log: $log)"
quiet cmake --build "$build" -j "$jobs" --target varnel varnel-tool

mkdir -p "$demo"
cd "$demo"
stage 4 "the source list source.list: 65,912,356 records, 527 MB (kept when an earlier demo wrote it)"
"$tool" source generate --reuse --verbose --seed 2026 source.list

stage 5 "writing the control file control.dat: window 500 to 501 nm, air wavelengths, NLINES 0; empty lines.dat and spare.dat"
: >lines.dat
: >spare.dat
rm -f control.dat
"$tool" control set control.dat NLINES=0 IFVAC=0 WLBEG=500 WLEND=501 RATIOLG=2e-6 LINOUT=1 >/dev/null

stage 6 "running varnel in $demo with FORT11=source.list FORT12=lines.dat FORT14=spare.dat FORT93=control.dat"
echo "------------------------------------------------------------------ varnel"
status=0
FORT11=source.list FORT12=lines.dat FORT14=spare.dat FORT93=control.dat "$build/varnel" || status=$?
echo "------------------------------------------------------------------ exit status $status"
[ "$status" = 0 ] || { echo "demo: varnel failed with status $status (see man/varnel.1, EXIT STATUS)" >&2; exit "$status"; }

stage 7 "what was appended: $(( $(stat -c %s lines.dat) / 40 )) records of 40 bytes in lines.dat"
echo "\$ varnel-tool lines show --count 5 lines.dat"
"$tool" lines show --count 5 lines.dat
echo "\$ varnel-tool lines check lines.dat"
"$tool" lines check lines.dat
echo "\$ varnel-tool control show control.dat | grep -E '^(NLINES|LINOUT)='   (the new count)"
"$tool" control show control.dat | grep -E '^(NLINES|LINOUT)='


cat <<EOF

The demo's files are in $demo:
  source.list  $(mb source.list)  the generated source list (unit 11), kept for the next demo
  lines.dat    $(mb lines.dat)  the line file (unit 12) with the appended records
  control.dat  the control file (unit 93), rewritten with the new count
  spare.dat    unit 14, which stays empty
Remove them with:  rm -rf $demo
The build is in $build ($(mb "$build")); remove it with:  rm -rf $build
EOF
