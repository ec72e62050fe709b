#!/usr/bin/env bash
# cmake --install of the build into a scratch prefix: the programs, the
# manual pages and the guide land where they belong, and the installed
# programs run from there.
# Arguments: the build directory, then the install's bin, man and doc
# directories relative to the prefix.
set -euo pipefail
build=$1 bindir=$2 mandir=$3 docdir=$4
prefix=$(mktemp -d "${TMPDIR:-/tmp}/varnel-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
for f in "$bindir/varnel" "$bindir/varnel-tool" "$bindir/generate-source" "$bindir/make-control" \
         "$mandir/man1/varnel.1.gz" "$mandir/man1/varnel-tool.1.gz" "$docdir/user-guide.md"; do
  [ -f "$prefix/$f" ] || { echo "missing: $f"; status=1; }
done
for p in varnel varnel-tool generate-source make-control; do
  [ -x "$prefix/$bindir/$p" ] || { echo "not executable: $bindir/$p"; status=1; }
done

# The pages are well-formed roff with the right names.
for page in varnel varnel-tool; do
  text=$(gzip -dc "$prefix/$mandir/man1/$page.1.gz")
  name=$(echo "$page" | tr '[:lower:]' '[:upper:]')
  grep -q "^\.TH $name 1 " <<<"$text" || { echo "$page.1: no .TH $name 1"; status=1; }
  if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z <<<"$text" 2>&1 || true)
    [ -z "$warnings" ] || { echo "$page.1: $warnings"; status=1; }
  fi
done

"$prefix/$bindir/varnel-tool" --version | grep -qE '^varnel-tool [0-9]+\.[0-9]+\.[0-9]+$' ||
  { echo "installed varnel-tool --version failed"; status=1; }
# With no files, the installed varnel fails as it should: unit 11 missing.
rc=0
(cd "$prefix" && "$prefix/$bindir/varnel" >/dev/null 2>&1) || rc=$?
[ "$rc" = 29 ] || { echo "installed varnel exited with $rc, not 29"; status=1; }
exit $status
