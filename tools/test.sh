#!/usr/bin/env bash
# The test command of the README: installs what the build and the tests lack
# (tools/setup.sh), builds everything in parallel (Ninja when present) and
# runs every test. VARNEL_BUILD_DIR picks another build directory, VARNEL_JOBS
# the number of parallel jobs (default: all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VARNEL_BUILD_DIR:-$root/build}
jobs=${VARNEL_JOBS:-$(nproc 2>/dev/null || echo 2)}

"$root/tools/setup.sh" build test

# A build directory keeps the generator it was made with.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
echo "test: configuring $build"
cmake -S "$root" -B "$build" "${generator[@]}" -DVARNEL_TESTS=ON
echo "test: building with $jobs jobs"
cmake --build "$build" -j "$jobs"
echo "test: running the tests, $jobs at a time"
ctest --test-dir "$build" -j "$jobs" --output-on-failure
