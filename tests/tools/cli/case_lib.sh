# Helpers for the varnel-tool cases, sourced before each case script.

# run COMMAND...: the command line after "$ ", its standard output, each line
# of its standard error after "2> ", then its exit status.
run() {
  printf '$ %s\n' "$*"
  local status=0
  "$@" >"$CASE_TMP/out" 2>"$CASE_TMP/err" || status=$?
  cat "$CASE_TMP/out"
  if [ -s "$CASE_TMP/out" ] && [ -n "$(tail -c 1 "$CASE_TMP/out")" ]; then
    printf '\n[no newline at the end of standard output]\n'
  fi
  sed 's/^/2> /' "$CASE_TMP/err"
  printf '[exit %d]\n\n' "$status"
}

# Byte fixtures, written by hand: integers little-endian, as in the files.
byte() {
  local hex
  printf -v hex '%02x' $(($1 & 255))
  printf "\\x$hex"
}
le16() { byte "$1"; byte $(($1 >> 8)); }
le32() { byte "$1"; byte $(($1 >> 8)); byte $(($1 >> 16)); byte $(($1 >> 24)); }
zeros() { head -c "$1" /dev/zero; }

# A packed line record as the run frames it: 32, the eight items, 32. The
# reals are 1.5, 2.0, 3e-11, 4e-33, 5e-23 and 0 (their single-precision bits).
packed() {
  le32 32; le32 "$1"; le32 0x3fc00000; le32 "${2:-534}"; le32 0x40000000
  le32 0x2e03f0ff; le32 0x09a6274c; le32 0x1a71c901; le32 0; le32 32
}

# A source line record: KWL, KVALUE, KLOGF.
source_record() { le32 "$1"; le16 "$2"; le16 "$3"; }

# put FILE OFFSET: standard input written into FILE at OFFSET, the rest kept.
put() { dd of="$1" bs=4096 seek="$2" oflag=seek_bytes conv=notrunc status=none; }

# The records of a full-size list: 65,912,356 of 8 bytes.
FULL_LIST_BYTES=527298848
