# windows slurm: the batch script of a plan, its quoting, its refusals, and
# the script run by bash as a task would run it. Absolute paths are shown as
# <scratch> and <build>.
scratch=$(pwd -P)
build=$(cd "$VARNEL_BUILD_DIR" && pwd -P)
shown() { sed -e "s#$build#<build>#g" -e "s#$scratch#<scratch>#g"; }
varnel-tool windows plan plan --list "$VARNEL_SHARED_LIST" --range 400 403 --count 3 >/dev/null
cp plan/windows.plan manifest.before

run varnel-tool windows slurm --help
run varnel-tool windows slurm plan | shown
run varnel-tool windows slurm plan --throttle 2 -- --time=10 -p long --comment 'two words' '--mail-user=a"b\c' --job-name=mine --comment='x#y' | shown

# A path the shell and sbatch must both be told how to read.
mv plan "it's 100% mine"
run varnel-tool windows slurm "it's 100% mine" | shown
mv "it's 100% mine" plan

# Refused: usage (status 2), then what is not a plan or cannot be named in
# an #SBATCH line (status 1); nothing on standard output.
run varnel-tool windows slurm
run varnel-tool windows slurm plan --throttle 0
run varnel-tool windows slurm plan --throttle x
run varnel-tool windows slurm plan --time=10
run varnel-tool windows slurm plan -- long
run varnel-tool windows slurm plan -- "$(printf -- '--comment=a\nb')"
mkdir empty
run varnel-tool windows slurm empty
run varnel-tool windows slurm missing | shown
run varnel-tool windows slurm plan/windows.plan
mv plan 'back\slash'
run varnel-tool windows slurm 'back\slash' | shown
mv 'back\slash' plan
# A script cut short would still be submitted: a failed write is a failure.
run bash -c 'varnel-tool windows slurm plan >&-'
run bash -c 'varnel-tool windows slurm plan >/dev/full'
cmp plan/windows.plan manifest.before && echo "[the manifest is as the plan wrote it]"

# More tasks than Slurm allows by default: said on standard error.
varnel-tool windows plan many --list "$VARNEL_SHARED_LIST" --range 400 401 --count 1001 >/dev/null
run varnel-tool windows slurm many | shown

# The script as a task runs it: outside a job array it refuses; as task 2
# it runs window 2 alone.
varnel-tool windows slurm plan >task.sh
run bash task.sh | shown
SLURM_ARRAY_TASK_ID=2 bash task.sh >/dev/null && echo "[task 2: exit 0]" || echo "[task 2: exit $?]"
run varnel-tool lines check plan/w0001/fort.12 --control plan/w0001/fort.93
run varnel-tool lines check plan/w0002/fort.12 --control plan/w0002/fort.93
