#!/usr/bin/env bash
# Stops the cluster that tests/slurm/start-cluster.sh DIR started: its jobs
# first (stopping slurmd leaves running jobs behind), then slurmd, slurmctld
# and munged, each by its pid file and only while that pid is still the
# daemon of that name. --purge removes DIR afterwards. Safe to run on a
# cluster that never came up, or twice.
#
#   tests/slurm/stop-cluster.sh DIR [--purge]
#
# Exit status 0 when nothing it started still runs, 1 otherwise.
set -uo pipefail

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 DIR [--purge]" >&2; exit 2; }
D=$1
[ -d "$D" ] || exit 0
export SLURM_CONF=$D/etc/slurm.conf

alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [ -n "$state" ] && [ "$state" != Z ]
}
ours() { alive "$2" && [ "$(cat "/proc/$2/comm" 2>/dev/null)" = "$1" ]; }

if [ -f "$D/run/slurmctld.pid" ] && ours slurmctld "$(cat "$D/run/slurmctld.pid")"; then
  timeout 10 scancel --full --quiet --partition=debug 2>/dev/null || true
  for _ in $(seq 40); do
    [ -z "$(timeout 5 squeue -h 2>/dev/null)" ] && break
    sleep 0.25
  done
fi

status=0
for n in slurmd slurmctld munged; do
  f=$D/run/$n.pid
  [ -f "$f" ] || continue
  p=$(cat "$f")
  if ours "$n" "$p"; then
    kill -TERM "$p"
    for _ in $(seq 50); do alive "$p" || break; sleep 0.2; done
    if alive "$p"; then
      echo "stop-cluster: $n (pid $p) still runs 10 s after SIGTERM; sending SIGKILL" >&2
      kill -KILL "$p" 2>/dev/null
      sleep 0.5
      alive "$p" && { echo "stop-cluster: $n (pid $p) still runs" >&2; status=1; }
    fi
  fi
  rm -f "$f"
done
[ "${2:-}" = --purge ] && [ $status = 0 ] && rm -rf "$D"
exit $status
