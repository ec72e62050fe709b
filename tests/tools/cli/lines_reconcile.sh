# lines check --control and lines trim: the packed line records against the
# NLINES of the control file, on hand-built line files; then the lines of a
# real run that failed midway (a file size limit stops it), cut back and the
# window run again, which gives the bytes of a run that never failed.
five() { for i in 1 2 3 4 5; do packed "$i"; done; }
foreign() { le32 12; printf abcdefghijkl; le32 12; }
varnel-tool control set control NLINES=5 WLBEG=500 WLEND=501 RATIOLG=2e-6 IFVAC=1
# check, then trim --dry-run, trim and check again; `cmp` tells whether the
# trim left the five counted records.
reconcile() {
  run varnel-tool lines check lines --control control
  run varnel-tool lines trim lines --control control --dry-run
  run varnel-tool lines trim lines --control control
  if ! cmp -s lines counted; then echo "[lines differ from the five counted records]"; echo; fi
}
five >counted

# Equal, more (whole records, then a torn one as well), a torn record alone.
five >lines
reconcile
{ five; packed 6; packed 7; } >lines
reconcile
{ five; packed 6; packed 7 | head -c 17; } >lines
reconcile
{ five; printf '\x20\x00\x00'; } >lines
reconcile

# Refused: fewer records, a foreign record or foreign bytes beyond the
# count, a foreign record among the counted ones, a negative count.
{ five | head -c 120; } >lines
reconcile
{ five; packed 6; packed 7 535; } >lines
reconcile
{ five; foreign; } >lines
reconcile
{ five; printf 'abc'; } >lines
reconcile
{ five | head -c 40; foreign; five | tail -c +41; } >lines
run varnel-tool lines check lines --control control
varnel-tool control set control NLINES=-1
five >lines
run varnel-tool lines check lines --control control
run varnel-tool lines trim lines --control control

# The files of a real run: window 500 to 500.02 nm on the full-size list.
# Run twice undisturbed in ok/; here once, then again with the line file
# limited to 40 KiB more than it holds: that run stops with status 38
# (file too large) in the middle of the window.
ln -s "$VARNEL_SHARED_LIST" fort.11
: >fort.12; : >fort.14
varnel-tool control set fort.93 NLINES=0 WLBEG=500 WLEND=500.02 RATIOLG=2e-6 IFVAC=0 LINOUT=1
mkdir ok; cp fort.93 fort.12 fort.14 ok/; ln -s "$VARNEL_SHARED_LIST" ok/fort.11
(cd ok && varnel >/dev/null && varnel >console) || echo "undisturbed runs failed"
varnel >/dev/null
cp fort.93 control.before
limit=$(($(wc -c <fort.12) / 1024 + 40))
status=0; (ulimit -f $limit; varnel >/dev/null 2>diagnostic) || status=$?
echo "[the limited run: exit $status, fort.12 $(wc -c <fort.12) of $(wc -c <ok/fort.12) bytes]"
cmp -s fort.93 control.before && echo "[fort.93 as before the run]"
echo
run varnel-tool lines check fort.12 --control fort.93
run varnel-tool lines trim fort.12 --control fort.93 --dry-run
run varnel-tool lines trim fort.12 --control fort.93
run varnel-tool lines check fort.12 --control fort.93
varnel >console
cmp fort.12 ok/fort.12 && cmp fort.93 ok/fort.93 && cmp console ok/console && echo "[the rerun gives the undisturbed runs' bytes]"
