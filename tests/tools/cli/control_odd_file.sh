# A control file varnel reads but that differs from what the tool writes: a
# longer body, a differing trailing length word and a second record. show
# names each difference with its offset and still shows the items.
varnel-tool control set fresh NLINES=7 WLEND=9.5 >/dev/null
{
  le32 2900; head -c 2852 fresh | tail -c 2848; zeros 52; le32 2901
  le32 3; printf abc; le32 3
} >control
run varnel-tool control show control
