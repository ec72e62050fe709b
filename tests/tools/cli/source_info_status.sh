# source info's exit status is the status the run would end with: 0 for a
# window that appends lines, or nothing when it lies above or below the
# list; the run's refusal of the control record (95 to 99); 36 when the list
# is too short for the run.
ln -s "$VARNEL_SHARED_LIST" full.list
run varnel-tool source info full.list --window 500 500.01
run varnel-tool source info full.list --window 100 200
varnel-tool control set control WLBEG=500 WLEND=501 RATIOLG=0 IFVAC=1 --force 2>/dev/null
run varnel-tool source info full.list --control control
varnel-tool control set control RATIOLG=2e-6 WLEND=nan --force 2>/dev/null
run varnel-tool source info full.list --control control --json
head -c 800 "$VARNEL_SHARED_LIST" >short.list
run varnel-tool source info short.list --window 500 501
