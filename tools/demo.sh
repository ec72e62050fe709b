#!/usr/bin/env bash
# Builds varnel, generates a full-size demo source list and a control file in
# ./demo, runs one window and shows what was appended.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VARNEL_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target varnel generate-source make-control >/dev/null

demo=$root/demo
mkdir -p "$demo"
cd "$demo"
if [ ! -f source.list ]; then
  echo "generating the demo source list (65,912,356 records, 527 MB) ..."
  "$build/generate-source" --out source.list --seed 2026
fi
: > lines.dat
: > spare.dat
"$build/make-control" --out control.dat NLINES=0 IFVAC=0 WLBEG=500 WLEND=501 RATIOLG=2e-6 LINOUT=1

echo "--- varnel: window 500-501 nm, air wavelengths ---"
status=0
FORT11=source.list FORT12=lines.dat FORT14=spare.dat FORT93=control.dat "$build/varnel" || status=$?
echo "--- exit status $status; $(( $(stat -c %s lines.dat) / 40 )) records of 40 bytes appended to $demo/lines.dat ---"
exit "$status"
