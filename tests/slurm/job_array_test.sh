#!/usr/bin/env bash
# A plan run as a Slurm job array on a one-node cluster of this machine
# against the same plan run by `windows run`: the array must finish with
# every task's status 0, `windows check` must find it complete, every
# window's files must equal the local run's byte for byte, and the array
# submitted again must run nothing and change no byte. The plan lives in a
# directory whose name holds a space, a quote and a percent sign, which the
# script must carry through the shell and sbatch's own parsing.
#
# Run by CTest (VARNEL_BUILD_DIR, VARNEL_SHARED_LIST). Exit status 77, a
# skip, only where the cluster cannot start here (tests/slurm/start-cluster.sh
# says why); the cluster is stopped on every way out.
set -euo pipefail
: "${VARNEL_BUILD_DIR:?run through ctest}" "${VARNEL_SHARED_LIST:?run through ctest}"
here=$(cd "$(dirname "$0")" && pwd)
tool=$VARNEL_BUILD_DIR/varnel-tool

# Short, because munged's socket lives in it, and open to all, as munged
# wants every directory above its socket.
scratch=$(mktemp -d /tmp/varnel-slurm-XXXXXX)
chmod 755 "$scratch"
cluster=$scratch/cluster
finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  "$here/stop-cluster.sh" "$cluster" || status=1
  if [ -n "${VARNEL_KEEP_SCRATCH:-}" ]; then
    echo "scratch directory kept: $scratch" >&2
  else
    rm -rf "$scratch"
  fi
  exit $status
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

set +e
"$here/start-cluster.sh" "$cluster" >"$scratch/start.log"
started=$?
set -e
if [ $started = 77 ]; then
  echo "SKIP: no Slurm cluster on this machine (start-cluster.sh said why on standard error)"
  exit 77
fi
[ $started = 0 ] || fail "the cluster did not start (status $started)"
cat "$scratch/start.log"
export SLURM_CONF=$cluster/etc/slurm.conf

# 8 windows of 1 nm, each with its 1 nm margins.
array="$scratch/plan a'b%c#d"
local_plan=$scratch/local
for plan in "$array" "$local_plan"; do
  "$tool" windows plan "$plan" --list "$VARNEL_SHARED_LIST" --range 400 408 --count 8 >/dev/null ||
    fail "windows plan $plan"
done
timeout 240 "$tool" windows run "$local_plan" -j 4 >/dev/null || fail "windows run of the local plan"

windows=$(find "$array" -mindepth 1 -maxdepth 1 -type d -name 'w*' | wc -l)
[ "$windows" = 8 ] || fail "the plan has $windows window directories, not 8"

# An option with a value of two words, which sbatch must read back as one.
"$tool" windows slurm "$array" --throttle 4 -- --time=5 --comment "a b'c#d" >"$scratch/array.sh" || fail "windows slurm"
grep -qx '#SBATCH --array=1-8%4' "$scratch/array.sh" || fail "no --array=1-8%4 line in the script"

# Submits the array and waits for its end by polling (sbatch --wait polls at
# growing intervals, seconds after the tasks end); the bound only keeps a
# hung cluster from holding the suite, which stops the cluster and cancels
# its jobs on the way out. Without accounting the controller still knows
# each task's state and status for minutes after it ends.
submit() {
  local job tasks
  job=$(cd "$scratch" && sbatch --parsable "$scratch/array.sh") || fail "sbatch refused the script"
  job=${job%%;*}
  for _ in $(seq 960); do
    [ -z "$(squeue -h -j "$job" -o %i 2>/dev/null)" ] && break
    sleep 0.25
  done
  [ -z "$(squeue -h -j "$job" -o %i)" ] || fail "job array $job still runs after 240 s"
  tasks=$(scontrol -o show job "$job")
  [ "$(grep -c "TimeLimit=00:05:00 .*Comment=a b'c#d " <<<"$tasks")" = 8 ] ||
    fail "job array $job: the tasks do not carry the time limit and comment of the script's extra lines"
  if [ "$(grep -c 'JobState=COMPLETED .*ExitCode=0:0' <<<"$tasks")" != 8 ]; then
    grep -oE 'JobId=[0-9]+ ArrayJobId=[0-9]+ ArrayTaskId=[0-9]+|JobState=[A-Z]+|ExitCode=[0-9:]+' <<<"$tasks" >&2
    cat "$array"/slurm-*.out >&2 2>/dev/null || true
    fail "job array $job: not all of its 8 tasks completed with status 0"
  fi
  echo "$job"
}
job=$(submit)
echo "job array $job ended with every task's status 0"
for i in $(seq 8); do
  [ -f "$array/slurm-${job}_$i.out" ] || fail "task $i left no $array/slurm-${job}_$i.out"
done

"$tool" windows check "$array" >"$scratch/check.txt" || { cat "$scratch/check.txt" >&2; fail "windows check: status $?"; }
cat "$scratch/check.txt"

# The files a window's run writes or reads, byte for byte; where the run
# put its console lines and diagnostics is the runner's, and the same too.
compare_windows() {
  local w name
  for w in "$local_plan"/w*/; do
    w=${w%/}
    w=${w##*/}
    for name in fort.12 fort.14 fort.93 varnel.out varnel.err; do
      if [ -e "$local_plan/$w/$name" ] || [ -e "$array/$w/$name" ]; then
        cmp "$local_plan/$w/$name" "$array/$w/$name" || fail "$w/$name differs after $1"
      fi
    done
    [ "$(readlink "$array/$w/fort.11")" = "$(readlink "$local_plan/$w/fort.11")" ] ||
      fail "$w/fort.11 reaches another list after $1"
  done
}
compare_windows "the job array"
[ -s "$local_plan/w0001/fort.12" ] || fail "the first window's line file is empty"

# A second submission: every task finds its window complete.
cp -a "$array" "$scratch/before"
job=$(submit)
echo "job array $job, submitted again, ended with every task's status 0"
compare_windows "the second job array"
for w in "$scratch/before"/w*/; do
  w=${w%/}
  w=${w##*/}
  cmp "$scratch/before/$w/fort.12" "$array/$w/fort.12" || fail "$w/fort.12 changed when submitted again"
  cmp "$scratch/before/$w/fort.93" "$array/$w/fort.93" || fail "$w/fort.93 changed when submitted again"
done
echo "PASS"
