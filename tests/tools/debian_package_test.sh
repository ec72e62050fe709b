#!/usr/bin/env bash
# cpack -G DEB: the package has the programs, the manual pages and the
# documents under /usr and not the test helpers, names its library
# dependencies and its configured maintainer, carries a copyright file and a
# changelog, has no lintian error nor a program without a hardening flag,
# and its programs run once unpacked, varnel with the names of its routines.
# It ships the Python package for the system's python3, which imports from
# the unpacked tree, depends on python3-numpy, suggests python3-matplotlib,
# and compiles and cleans the package in its maintainer scripts.
# Arguments: the build directory, the configured maintainer, and 1 when the
# programs are built with the hardening flags (0: a sanitizer build).
set -euo pipefail
build=$1 maintainer=$2 hardened=${3:-1}
. "$(dirname "$0")/installed_checks.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null)
debs=("$work"/out/varnel_*.deb)
[ -f "${debs[0]}" ] || { echo "no package in $work/out"; ls -R "$work/out"; exit 1; }
deb=${debs[0]}

status=0
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/varnel ./usr/bin/varnel-tool \
         ./usr/share/man/man1/varnel.1.gz ./usr/share/man/man1/varnel-tool.1.gz \
         ./usr/share/doc/varnel/README.md ./usr/share/doc/varnel/user-guide.md \
         ./usr/share/doc/varnel/copyright ./usr/share/doc/varnel/changelog.gz \
         ./usr/lib/python3/dist-packages/varnel/__init__.py ./usr/lib/python3/dist-packages/varnel/__main__.py; do
  grep -qE " $f\$" <<<"$contents" || { echo "not in the package: $f"; status=1; }
done
! grep -E '/(generate-source|make-control)$' <<<"$contents" || { echo "test helpers in the package"; status=1; }
[ "$(dpkg-deb -f "$deb" Package)" = varnel ] || { echo "package name is not varnel"; status=1; }
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
  { echo "Maintainer is '$(dpkg-deb -f "$deb" Maintainer)', not the configured '$maintainer'"; status=1; }
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libfmt python3-numpy; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends"; status=1; }
done
[ "$(dpkg-deb -f "$deb" Suggests)" = python3-matplotlib ] ||
  { echo "Suggests is '$(dpkg-deb -f "$deb" Suggests)', not python3-matplotlib"; status=1; }
for script in postinst:py3compile prerm:py3clean; do
  dpkg-deb -I "$deb" "${script%%:*}" 2>/dev/null | grep -q "^ *${script#*:} -p varnel$" ||
    { echo "${script%%:*} does not run ${script#*:} -p varnel"; status=1; }
done

dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/varnel
version=$(dpkg-deb -f "$deb" Version)
changelog=$(gzip -dc "$doc/changelog.gz")
head -n 1 <<<"$changelog" | grep -q "^varnel ($version) " ||
  { echo "changelog does not start with version $version: $(head -n 1 <<<"$changelog")"; status=1; }
grep -qF -- " -- $maintainer  " <<<"$changelog" || { echo "changelog not signed by $maintainer"; status=1; }
grep -q '^License: Expat' "$doc/copyright" || { echo "copyright names no Expat (MIT) licence"; status=1; }
check_doc_links "$doc" || status=1

if command -v lintian >/dev/null; then
  # Root gets a warning on standard error, which says nothing about the package.
  report=$(lintian --fail-on error "$deb" 2>/dev/null) || { echo "lintian errors:"; echo "$report"; status=1; }
  # The programs are built with Debian's hardening flags, which lintian
  # tells only among its pedantic and informational tags.
  hardening=$(lintian --pedantic -I "$deb" 2>/dev/null | grep -E ' hardening-no-' || true)
  [ "$hardened" = 0 ] || [ -z "$hardening" ] || { echo "programs built without a hardening flag:"; echo "$hardening"; status=1; }
else
  echo "lintian is not installed (tools/setup.sh test installs it)"; status=1
fi

"$work/root/usr/bin/varnel-tool" --version | grep -qE '^varnel-tool [0-9]+\.[0-9]+\.[0-9]+$' ||
  { echo "packaged varnel-tool does not run"; status=1; }
check_varnel_names_its_routines "$work/root/usr/bin/varnel" || status=1
check_help_names_installed_guide "$work/root/usr/bin/varnel" "$doc" || status=1
check_python_package "$work/root/usr/lib/python3/dist-packages" "$work/root/usr/bin/varnel-tool" || status=1
exit $status
