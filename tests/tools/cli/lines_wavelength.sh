# lines show with the wavelength of each record's grid point: from a control
# file's WLBEG and RATIOLG, or from --wlbeg and --ratiolg, in the table, CSV
# and JSON. With WLBEG 499.5 and RATIOLG 2e-6 the grid starts at index
# 3106804, so LINEPOS 1 is exp(3106804 * 2e-6) and LINEPOS 502 lies at
# 500.00095 nm; positions of 0 or less lie below WLBEG.
{ packed -1; packed 0; packed 1; packed 502; } >lines
varnel-tool control set control WLBEG=499.5 WLEND=501 RATIOLG=2e-6 IFVAC=1
run varnel-tool lines show lines --control control
run varnel-tool lines show lines --wlbeg 499.5 --ratiolg 2e-6 --from 4 --csv
run varnel-tool lines show lines --control control --count 2 --json

# A grid the run refuses gives no wavelengths.
varnel-tool control set control RATIOLG=0 --force 2>/dev/null
run varnel-tool lines show lines --control control
