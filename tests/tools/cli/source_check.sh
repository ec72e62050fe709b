# source check on the shared full-size list, and on a sparse one whose
# order breaks twice and whose last record is torn: record 1 near 300 nm, a
# hole of zeros (KWL 0), and three records at the end, cut 5 bytes short.
ln -s "$VARNEL_SHARED_LIST" full.list
run varnel-tool source check full.list

truncate -s $((FULL_LIST_BYTES - 5)) list
source_record 11407565 5 5 | put list 0
{ source_record 12429222 1 1; source_record 12429221 1 1; source_record 18420681 1 1; } |
  head -c 19 | put list $((FULL_LIST_BYTES - 24))
run varnel-tool source check list
