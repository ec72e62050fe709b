#!/usr/bin/env bash
# Starts a one-node Slurm cluster on this machine, for the job-array test:
# a munged with its own key and socket, slurmctld and slurmd on 127.0.0.1,
# no accounting, no cgroups. Everything it makes (configuration, key,
# socket, state, logs, pid files) lives in DIR; tests/slurm/stop-cluster.sh
# DIR stops what it started, by the pid files. Run as root.
#
#   tests/slurm/start-cluster.sh DIR
#
# Exit status: 0 the cluster runs jobs (the last line of standard output is
# the SLURM_CONF to export); 77 it cannot start on this machine (not root,
# the packages missing and not installable, no free ports), the reason on
# standard error; 1 it was started and did not come up (its logs follow).
set -euo pipefail

[ $# = 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
cannot() { echo "start-cluster: cannot start a Slurm cluster here: $*" >&2; exit 77; }
failed() {
  echo "start-cluster: $*" >&2
  tail -n 20 "$D"/log/*.log >&2 2>/dev/null || true
  exit 1
}

root=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" = 0 ] || cannot "not root (munged, slurmctld and slurmd run as root here)"
mkdir -p "$1"
D=$(cd "$1" && pwd)
export SLURM_CONF=$D/etc/slurm.conf

daemons_present() {
  local c
  for c in munged mungekey munge slurmctld slurmd sbatch sinfo srun squeue scancel; do
    command -v "$c" >/dev/null 2>&1 || return 1
  done
}
# The packages are the test set's of tools/setup.sh, the one place that
# installs anything.
if ! daemons_present; then
  "$root/tools/setup.sh" test >&2 || cannot "slurm-wlm and munge are not installed and tools/setup.sh could not install them"
  daemons_present || cannot "slurm-wlm and munge could not be set up here (tools/setup.sh says why above)"
fi

# A daemon whose pid file names a living process of its own name; a stopped
# daemon stays a zombie until PID 1 reaps it, and counts as gone.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [ -n "$state" ] && [ "$state" != Z ]
}
running() { [ -f "$D/run/$1.pid" ] && alive "$(cat "$D/run/$1.pid")"; }
for n in munged slurmctld slurmd; do
  if running $n; then
    echo "start-cluster: $n already runs from $D (pid $(cat "$D/run/$n.pid")); stop it first" >&2
    exit 1
  fi
done

mkdir -p "$D/etc" "$D/state" "$D/spool" "$D/log" "$D/run" "$D/munge"
# munged refuses a socket that others cannot reach: every directory above
# it must let them through.
chmod 755 "$D" "$D/munge"
up=$D
while up=$(dirname "$up"); [ "$up" != / ]; do
  [ "$(( $(stat -c '%#a' "$up") & 1 ))" = 1 ] ||
    { echo "start-cluster: $up is not open to all (o+x), which munged requires of its socket's directories" >&2; exit 1; }
done

# Two free ports: the usual ones when no other cluster holds them, else the
# next free pair, so that a second cluster on the machine does not clash.
# The choice and the binds happen under one machine-wide lock, which no
# daemon inherits (each is started with descriptor 9 closed).
exec 9>/tmp/varnel-slurm-ports.lock
flock -w 120 9 || cannot "another cluster start held /tmp/varnel-slurm-ports.lock for 120 s"
bound() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" 'FNR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
port=
for p in $(seq 6817 2 6915); do
  if ! bound "$p" && ! bound $((p + 1)); then port=$p; break; fi
done
[ -n "$port" ] || cannot "no two free ports between 6817 and 6916"

[ -f "$D/munge/munge.key" ] || mungekey -c -k "$D/munge/munge.key"
munged 9>&- -S "$D/munge/munge.socket" --key-file="$D/munge/munge.key" --pid-file="$D/run/munged.pid" \
  --log-file="$D/log/munged.log" --seed-file="$D/munge/munged.seed" || failed "munged did not start"
munge -S "$D/munge/munge.socket" -n | unmunge -S "$D/munge/munge.socket" >/dev/null ||
  failed "munged does not sign and check credentials"

# The node line (short host name, CPUs, memory) as slurmd sees this machine.
# The addresses stay numeric: with a host name that does not resolve the node
# still looks idle but jobs hang in COMPLETING.
node=$(slurmd -C | head -n 1)
cat >"$SLURM_CONF" <<EOF
ClusterName=varneltest
SlurmctldHost=localhost(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$D/munge/munge.socket
StateSaveLocation=$D/state
SlurmdSpoolDir=$D/spool
SlurmctldPidFile=$D/run/slurmctld.pid
SlurmdPidFile=$D/run/slurmd.pid
SlurmctldLogFile=$D/log/slurmctld.log
SlurmdLogFile=$D/log/slurmd.log
SlurmctldPort=$port
SlurmdPort=$((port + 1))
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MailProg=/bin/true
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF

# Both fork and write their pid files; the ports are theirs once sinfo answers.
slurmctld -f "$SLURM_CONF" 9>&- || failed "slurmctld did not start"
slurmd -f "$SLURM_CONF" 9>&- || failed "slurmd did not start"

state=
for _ in $(seq 120); do
  state=$(sinfo -h -N -o %t 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.5
done
exec 9>&-
[ "$state" = idle ] || failed "the node is not idle after 60 s (state '$state')"
# Idle proves only that slurmd reaches slurmctld; a job step proves the way back.
timeout 60 srun -n1 true 9>&- || failed "a one-task job step did not run"
echo "munged=$(cat "$D/run/munged.pid") slurmctld=$(cat "$D/run/slurmctld.pid") slurmd=$(cat "$D/run/slurmd.pid") ports=$port,$((port + 1))"
echo "SLURM_CONF=$SLURM_CONF"
