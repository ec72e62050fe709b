#!/usr/bin/env bash
# Runs one varnel-tool case: CASE.sh runs in a fresh scratch directory with
# the build's programs on PATH and the helpers of case_lib.sh, and what it
# prints (a transcript of each command, see `run`) must equal CASE.expected.
# VARNEL_UPDATE_GOLDEN=1 writes the transcript to CASE.expected instead.
# VARNEL_KEEP_SCRATCH=1 keeps the scratch directory.
set -u
case_file=$1
expected=${case_file%.sh}.expected
: "${VARNEL_BUILD_DIR:?run the cases through ctest}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/varnel-cli-XXXXXX") || exit 1
if [ -n "${VARNEL_KEEP_SCRATCH:-}" ]; then
  echo "scratch directory kept: $scratch" >&2
else
  trap 'chmod -R u+rwx "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
fi
mkdir "$scratch/work" "$scratch/.case"

actual=$scratch/.case/transcript
(
  cd "$scratch/work" || exit 1
  export PATH="$VARNEL_BUILD_DIR:$PATH" CASE_TMP="$scratch/.case" LC_ALL=C
  # shellcheck source=case_lib.sh
  . "$(dirname "$0")/case_lib.sh"
  set -e
  . "$case_file"
) >"$actual"
status=$?
if [ "$status" -ne 0 ]; then
  echo "the case script itself failed with status $status; its transcript so far:" >&2
  cat "$actual" >&2
  exit 1
fi

if [ -n "${VARNEL_UPDATE_GOLDEN:-}" ]; then
  cp "$actual" "$expected"
  echo "wrote $expected"
  exit 0
fi
if [ ! -f "$expected" ]; then
  echo "$expected is missing; VARNEL_UPDATE_GOLDEN=1 writes it" >&2
  cat "$actual" >&2
  exit 1
fi
if ! diff -u "$expected" "$actual" >&2; then
  echo "varnel-tool output differs from $expected (a wanted change: rerun with VARNEL_UPDATE_GOLDEN=1)" >&2
  exit 1
fi
