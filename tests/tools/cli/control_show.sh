# Every kind of value that control set takes, shown as text and as JSON: signed
# zero, subnormal, quiet and signalling NaN payloads (one above 32 bits),
# infinities, the extremes of the integers.
run varnel-tool control set control NLINES=-5 IFVAC=2 TURBV=-0 'DECKJ[1]=1e-45' \
  'DECKJ[2]=nan(0x12)' 'DECKJ[3]=snan(0x3)' 'DECKJ[4]=-nan' 'DECKJ[693]=-inf' WLBEG=0x1.f4p+8 \
  'RESOLU=nan(0x8000000001)' 'RATIO=-snan(0x1)' RATIOLG=2e-6 CUTOFF=3.4028235e38 LINOUT=-2147483648
run varnel-tool control show control
run varnel-tool control show control --json
