# Usage errors: status 2, nothing on standard output, one line on standard
# error, and the file named is left alone. A mistyped command, option or
# item is answered with the valid name it is a slip of, else with the list.
: >f
run varnel-tool
run varnel-tool bogus
run varnel-tool --verison
run varnel-tool --bogus
run varnel-tool lines --conut
run varnel-tool contrl show f
run varnel-tool lines chek f
run varnel-tool lines trim f
run varnel-tool source inf f
run varnel-tool source xyzzy
run varnel-tool control
run varnel-tool control show
run varnel-tool control show f --bogus
run varnel-tool control show f g
run varnel-tool lines show f --conut 2
run varnel-tool lines show f --conut=2
run varnel-tool lines show f -x
run varnel-tool source generate f --sed 3
run varnel-tool control set f
run varnel-tool control set f NLINES
run varnel-tool control set f NOPE=1
run varnel-tool control set f wlbeg=500
run varnel-tool control set f Ratiolg=2e-6
run varnel-tool control set f NLNES=1
run varnel-tool control set f 'deckj(3)=1'
run varnel-tool control set f deckj=1
run varnel-tool control set f IFVAC=1.5
run varnel-tool control set f 'DECKJ[694]=1'
run varnel-tool lines show f --from x
run varnel-tool lines show f --from 0
run varnel-tool lines show f --count -2
run varnel-tool lines show f --wlbeg -5 --ratiolg 2e-6
run varnel-tool lines show f --csv --json
run varnel-tool lines show f --wlbeg 500
run varnel-tool lines show f --wlbeg 500 --ratiolg 2e-6 --control f
run varnel-tool lines show f --wlbeg 0 --ratiolg 2e-6
run varnel-tool source info f --window 1
run varnel-tool source info f --window 1 x
run varnel-tool source info f --air
run varnel-tool source info f --window 1 2 --control f
run varnel-tool source generate
run varnel-tool source generate f --set 1:2
run varnel-tool source generate f --records -1
if [ -s f ]; then echo "f is no longer empty"; fi
