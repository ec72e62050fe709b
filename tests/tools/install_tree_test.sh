#!/usr/bin/env bash
# cmake --install --strip of the build into a scratch prefix: the programs,
# the manual pages and the documents land where they belong, the test
# helpers stay out, varnel keeps the names its traceback shows, the
# documents' links resolve, the installed programs run from there and the
# Python package imports from there.
# Arguments: the build directory, then the install's bin, man, doc and
# Python package directories relative to the prefix.
set -euo pipefail
build=$1 bindir=$2 mandir=$3 docdir=$4 pythondir=$5
. "$(dirname "$0")/installed_checks.sh"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/varnel-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" --strip >/dev/null

status=0
for f in "$bindir/varnel" "$bindir/varnel-tool" "$mandir/man1/varnel.1.gz" "$mandir/man1/varnel-tool.1.gz" \
         "$docdir/README.md" "$docdir/user-guide.md" "$docdir/copyright" "$docdir/changelog.gz"; do
  [ -f "$prefix/$f" ] || { echo "missing: $f"; status=1; }
done
for p in varnel varnel-tool; do
  [ -x "$prefix/$bindir/$p" ] || { echo "not executable: $bindir/$p"; status=1; }
done
helpers=$(find "$prefix" -name generate-source -o -name make-control)
[ -z "$helpers" ] || { echo "test helpers installed: $helpers"; status=1; }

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

check_doc_links "$prefix/$docdir" || status=1
check_varnel_names_its_routines "$prefix/$bindir/varnel" || status=1
check_help_names_installed_guide "$prefix/$bindir/varnel" "$prefix/$docdir" || status=1
"$prefix/$bindir/varnel-tool" --version | grep -qE '^varnel-tool [0-9]+\.[0-9]+\.[0-9]+$' ||
  { echo "installed varnel-tool --version failed"; status=1; }
check_python_package "$prefix/$pythondir" "$prefix/$bindir/varnel-tool" || status=1
exit $status
