# lines check on whole, torn and foreign line files; lines show stops at the
# first record that is no line record.
five() { for i in 1 2 3 4 5; do packed "$i"; done; }
foreign() { le32 12; printf abcdefghijkl; le32 12; }

five >lines
run varnel-tool lines check lines

{ five; packed 6 | head -c 17; } >lines
run varnel-tool lines check lines

{ five; printf '\x20\x00\x00'; } >lines
run varnel-tool lines check lines

{ five | head -c 80; foreign; five | tail -c +81; packed 6 535; } >lines
run varnel-tool lines check lines

{ five | head -c 40; le32 1000; five | tail -c +41; } >lines
run varnel-tool lines check lines

{ five | head -c 80; foreign; five | tail -c +81; } >lines
run varnel-tool lines show lines --csv
