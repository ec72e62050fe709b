#!/usr/bin/env bash
# cpack -G DEB: the package has the programs, the manual pages and the
# guide under /usr, names its library dependencies, and its programs run
# once unpacked.
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
debs=("$work"/out/varnel_*.deb)
[ -f "${debs[0]}" ] || { echo "no package in $work/out"; ls -R "$work/out"; exit 1; }
deb=${debs[0]}

status=0
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/varnel ./usr/bin/varnel-tool ./usr/bin/generate-source ./usr/bin/make-control \
         ./usr/share/man/man1/varnel.1.gz ./usr/share/man/man1/varnel-tool.1.gz \
         ./usr/share/doc/varnel/user-guide.md; do
  grep -qE " $f\$" <<<"$contents" || { echo "not in the package: $f"; status=1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = varnel ] || { echo "package name is not varnel"; status=1; }
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libfmt; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends"; status=1; }
done

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/varnel-tool" --version | grep -qE '^varnel-tool [0-9]+\.[0-9]+\.[0-9]+$' ||
  { echo "packaged varnel-tool does not run"; status=1; }
rc=0
(cd "$work" && "$work/root/usr/bin/varnel" >/dev/null 2>&1) || rc=$?
[ "$rc" = 29 ] || { echo "packaged varnel exited with $rc, not 29"; status=1; }
exit $status
