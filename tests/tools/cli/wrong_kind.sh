# Each command given a file of another kind says what the file looks like
# and what it expected, with status 1, and changes nothing.
five() { for i in 1 2 3 4 5; do packed "$i"; done; }
five >lines
varnel-tool control set control NLINES=5 WLBEG=500 WLEND=501 RATIOLG=2e-6 IFVAC=1
ln -s "$VARNEL_SHARED_LIST" full.list
cp lines lines.before; cp control control.before

run varnel-tool control show lines
run varnel-tool control show full.list
run varnel-tool control set lines NLINES=1
run varnel-tool lines show control
run varnel-tool lines show full.list --count 1
run varnel-tool lines check control
run varnel-tool lines check lines --control full.list
run varnel-tool lines trim control --control control
run varnel-tool lines trim lines --control lines
run varnel-tool source info lines
run varnel-tool source info control
run varnel-tool source info full.list --control lines
run varnel-tool source check control
run varnel-tool source generate lines --records 10
run varnel-tool source generate --out control --records 10
: >empty; printf 'notes\n' >notes
run varnel-tool source generate empty --records 10
run generate-source --out notes --records 10
cmp lines lines.before && cmp control control.before && echo "[lines and control unchanged]"
[ ! -s empty ] && [ "$(cat notes)" = notes ] && [ -z "$(ls -A | grep '^\.')" ] &&
  echo "[empty and notes unchanged, no temporary file]"
