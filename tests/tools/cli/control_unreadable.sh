# Files varnel cannot read its control record from: show refuses them with
# the offset of the fault; so does set, leaving them as they were, except
# for an empty file, which set fills with the record of its assignments.
check() {
  cp control before
  run varnel-tool control show control
  run varnel-tool control set control NLINES=1
  cmp -s control before || echo "control changed"
}
: >control
run varnel-tool control show control
run varnel-tool control set control NLINES=1 WLBEG=500
run varnel-tool control show control
printf '\x20\x0b\x00' >control
check
{ le32 100; zeros 100; le32 100; } >control
check
{ le32 -2848; zeros 2848; le32 2848; } >control
check
{ le32 2848; zeros 2848; } >control
check
