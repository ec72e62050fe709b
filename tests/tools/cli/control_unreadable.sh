# Files varnel cannot read its control record from: show and set refuse
# them with the offset of the fault, and set leaves them as they were.
check() {
  cp control before
  run varnel-tool control show control
  run varnel-tool control set control NLINES=1
  cmp -s control before || echo "control changed"
}
: >control
check
printf '\x20\x0b\x00' >control
check
{ le32 100; zeros 100; le32 100; } >control
check
{ le32 -2848; zeros 2848; le32 2848; } >control
check
{ le32 2848; zeros 2848; } >control
check
