# windows run: its help, and what it refuses before it runs anything.
mkdir empty
run varnel-tool windows run --help
run varnel-tool windows run
run varnel-tool windows run empty -j 0
run varnel-tool windows run empty --task 0
run varnel-tool windows run empty --task x
run varnel-tool windows run empty -j 99999999999
run env VARNEL_BUFFER=lots varnel-tool windows run empty
run varnel-tool windows run empty
run varnel-tool windows run nowhere
