# source info's exit status is the status the run would end with: 0 for a
# window that appends lines, or nothing when it lies below the list's first
# line or above its last; the run's refusal of the control record (95 to
# 99); 36 when the list is too short for the run. A reversed window is
# refused on the command line, as control set refuses to write it, and
# predicted with a note from a control file that holds it all the same. A
# window that reaches down to record 1 starts at record 2.
ln -s "$VARNEL_SHARED_LIST" full.list
run varnel-tool source info full.list --window 500 500.01
run varnel-tool source info full.list --window 100 200
run varnel-tool source info full.list --window 300 1000 --air
run varnel-tool source info full.list --window 20000 20001
run varnel-tool source info full.list --window 501 500
varnel-tool control set reversed WLBEG=501 WLEND=500 RATIOLG=2e-6 IFVAC=1 --force 2>/dev/null
run varnel-tool source info full.list --control reversed
varnel-tool control set control WLBEG=500 WLEND=501 RATIOLG=0 IFVAC=1 --force 2>/dev/null
run varnel-tool source info full.list --control control
varnel-tool control set control RATIOLG=2e-6 WLEND=nan --force 2>/dev/null
run varnel-tool source info full.list --control control --json
head -c 800 "$VARNEL_SHARED_LIST" >short.list
run varnel-tool source info short.list --window 500 501
