# windows plan and windows check: their help, the refusals of a plan (usage
# errors 2, a range beside the list or a window varnel refuses 1, nothing
# written), a plan made and checked before any run, and a second plan
# refused in the same directory.
ln -s "$VARNEL_SHARED_LIST" full.list
run varnel-tool windows plan --help
run varnel-tool windows check --help
run varnel-tool windows plan plan --list full.list --range 300 301
run varnel-tool windows plan plan --list full.list --range 300 301 --count 2 --width 1
run varnel-tool windows plan plan --list full.list --range 301 300 --count 2
run varnel-tool windows plan plan --list full.list --range 300 301 --width 0
run varnel-tool windows plan plan --list full.list --range 100 200 --count 2
run varnel-tool windows plan plan --list full.list --range 300 301 --count 2 --ratiolg 0
run varnel-tool windows plan plan --list missing.list --range 300 301 --count 2
head -c 800 full.list >short.list
run varnel-tool windows plan plan --list short.list --range 300 301 --count 2
ls
echo '$ varnel-tool windows plan plan --list full.list --range 300 302 --width 0.75 --air (the list path as LIST)'
varnel-tool windows plan plan --list full.list --range 300 302 --width 0.75 --air | sed "s|$(readlink -f full.list)|LIST|"
ls plan
run varnel-tool windows check plan
run varnel-tool windows plan plan --list full.list --range 300 301 --count 2
