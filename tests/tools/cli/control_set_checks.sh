# control set refuses the window values varnel refuses, and a reversed
# window, unless --force is given; then it writes them with a warning. Only
# the items a command names are judged: a file may be filled in over several
# commands, WLEND 0 standing for a window end not yet given.
run varnel-tool control set control WLBEG=0 WLEND=501 RATIOLG=2e-6
if [ -e control ]; then echo "[control was created]"; fi
run varnel-tool control set control WLBEG=500
run varnel-tool control set control RATIOLG=-2e-6
run varnel-tool control set control WLEND=nan
run varnel-tool control set control RATIOLG=1e-300
run varnel-tool control set control WLBEG=inf
run varnel-tool control set control WLBEG=500 WLEND=400
run varnel-tool control set control WLBEG=500 WLEND=0
run varnel-tool control set control RATIOLG=0 WLEND=nan --force
run varnel-tool control show control
