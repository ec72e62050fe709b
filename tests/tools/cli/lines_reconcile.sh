# lines check --control and lines trim: the packed line records against the
# NLINES of the control file, and what lies past the count against the
# records a run of that control file appends, which the tool computes from
# the list.
five() { for i in 1 2 3 4 5; do packed "$i"; done; }
foreign() { le32 12; printf abcdefghijkl; le32 12; }
varnel-tool control set control NLINES=5 WLBEG=500 WLEND=501 RATIOLG=2e-6 IFVAC=1
# check, then trim --dry-run and trim; `cmp` tells whether the file changed.
reconcile() {
  cp lines lines.before
  run varnel-tool lines check lines --control control "$@"
  run varnel-tool lines trim lines --control control --dry-run "$@"
  run varnel-tool lines trim lines --control control "$@"
  if ! cmp -s lines lines.before; then echo "[the file changed]"; echo; fi
}

# Hand-built files: equal, fewer records, a foreign record among the counted
# ones, a negative count; records past the count without the list, or with a
# file that is no list: nothing shows what they are.
five >lines
reconcile
{ five | head -c 120; } >lines
reconcile
{ five | head -c 40; foreign; five | tail -c +41; } >lines
run varnel-tool lines check lines --control control
{ five; packed 6; packed 7 | head -c 17; } >lines
reconcile --list nothere
reconcile --list control
varnel-tool control set control NLINES=-1
five >lines
run varnel-tool lines check lines --control control
run varnel-tool lines trim lines --control control

# The files of real runs: window 500 to 500.02 nm on the full-size list,
# run twice undisturbed in ok/. Here once; then again with the line file
# limited to 40 KiB more than it holds: that run stops with status 38 (file
# too large) in the middle of the window; trim cuts what it appended, and
# the window run again gives the undisturbed runs' bytes.
ln -s "$VARNEL_SHARED_LIST" fort.11
: >fort.12; : >fort.14
varnel-tool control set fort.93 NLINES=0 WLBEG=500 WLEND=500.02 RATIOLG=2e-6 IFVAC=0 LINOUT=1
cp fort.93 zero.93
mkdir ok; cp fort.93 fort.12 fort.14 ok/; ln -s "$VARNEL_SHARED_LIST" ok/fort.11
(cd ok && varnel >/dev/null && varnel >console) || echo "undisturbed runs failed"
varnel >/dev/null
cp fort.93 once.93; cp fort.12 once.12
limit=$(($(wc -c <fort.12) / 1024 + 40))
stopped() { status=0; (ulimit -f $limit; varnel >/dev/null 2>diagnostic) || status=$?; }
stopped
echo "[the limited run: exit $status, fort.12 $(wc -c <fort.12) of $(wc -c <ok/fort.12) bytes]"
cmp -s fort.93 once.93 && echo "[fort.93 as before the run]"
echo
cp fort.12 stopped.12
run varnel-tool lines check fort.12 --control fort.93
run varnel-tool lines trim fort.12 --control fort.93 --dry-run
run varnel-tool lines trim fort.12 --control fort.93
run varnel-tool lines check fort.12 --control fort.93
varnel >console
cmp fort.12 ok/fort.12 && cmp fort.93 ok/fort.93 && cmp console ok/console && echo "[the rerun gives the undisturbed runs' bytes]"
echo

# The stopped run again, and the window run on top of it without a trim:
# NLINES counts the second run's lines, the file holds the stopped run's as
# well. The way back that check gives, step by step.
cp once.93 fort.93; cp stopped.12 fort.12
varnel >/dev/null
run varnel-tool lines check fort.12 --control fort.93
run varnel-tool lines trim fort.12 --control fort.93
once=$(($(wc -c <once.12) / 40))
varnel-tool control set fort.93 NLINES=$once
cut=$(($(wc -c <fort.12) - $(wc -c <once.12)))
run varnel-tool lines check fort.12 --control fort.93
run varnel-tool lines trim fort.12 --control fort.93 --cut-bytes $((cut - 1))
run varnel-tool lines trim fort.12 --control fort.93 --cut-bytes $cut
varnel >console
cmp fort.12 ok/fort.12 && cmp fort.93 ok/fort.93 && echo "[the way back gives the undisturbed runs' bytes]"
echo

# A control file older than the lines: the window it names appended in full
# and not counted (zero.93 against once.12), then another window after it.
cp once.12 fort.12
run varnel-tool lines check fort.12 --control zero.93
cp once.93 fort.93
varnel-tool control set fort.93 WLBEG=600 WLEND=600.02
varnel >/dev/null
run varnel-tool lines check fort.12 --control once.93

# What a crash or a cut write leaves: the start of the window's next record
# is cut, other bytes (one bit changed, zero bytes) are not.
{ head -c 217 once.12; } >fort.12
run varnel-tool lines trim fort.12 --control zero.93
{ head -c 200 once.12; head -c 217 once.12 | tail -c 17 | sed 's/^\(..........\)./\1X/'; } >fort.12
run varnel-tool lines trim fort.12 --control zero.93
{ head -c 200 once.12; zeros 100; } >fort.12
run varnel-tool lines check fort.12 --control zero.93

# A control file whose run appends nothing: its window lies beyond the list.
cp zero.93 above.93; head -c 400 once.12 >fort.12
varnel-tool control set above.93 WLBEG=20000 WLEND=20001
cp fort.12 lines.before
run varnel-tool lines trim fort.12 --control above.93
cmp -s fort.12 lines.before && echo "[fort.12 as it was]"
