# Checks shared by install_tree_test.sh and debian_package_test.sh; sourced.
# Each prints what is wrong and returns 1.

# An installed varnel, run where none of its files exist, fails with status
# 29 and names every one of its own frames in the traceback: the symbol
# table of local routines survived the installation.
check_varnel_names_its_routines() {
  local varnel=$1 dir rc=0 err frames unnamed
  dir=$(mktemp -d "${TMPDIR:-/tmp}/varnel-run-XXXXXX")
  err=$(cd "$dir" && "$varnel" 2>&1 >/dev/null) || rc=$?
  rm -rf "$dir"
  [ "$rc" = 29 ] || { echo "$varnel exited with $rc, not 29: $err"; return 1; }
  frames=$(awk '$1 == "varnel" { print $3 }' <<<"$err")
  unnamed=$(grep -c '^Unknown$' <<<"$frames" || true)
  if [ "$(wc -l <<<"$frames")" -lt 3 ] || [ "$unnamed" != 0 ]; then
    echo "$varnel: $unnamed of its traceback frames are unnamed (stripped?):"
    echo "$err"
    return 1
  fi
}

# The installed varnel's --help names the guide and file-formats.md where
# they were installed beside it, $2, whatever prefix the tree has.
check_help_names_installed_guide() {
  local varnel=$1 docdir help
  docdir=$(cd "$2" && pwd -P)
  help=$("$varnel" --help) || { echo "$varnel --help failed"; return 1; }
  if ! grep -qF "the user's guide: $docdir/user-guide.md," <<<"$help" ||
     ! grep -qF "every file's layout: $docdir/file-formats.md" <<<"$help"; then
    echo "$varnel --help does not name the guide in $docdir:"
    tail -n 2 <<<"$help"
    return 1
  fi
  [ -f "$docdir/user-guide.md" ] && [ -f "$docdir/file-formats.md" ] ||
    { echo "$docdir lacks the guide or file-formats.md"; return 1; }
}

# Every relative link of the installed Markdown documents under $1 reaches a
# file there.
check_doc_links() {
  local docdir=$1 doc target status=0
  for doc in "$docdir"/*.md; do
    while read -r target; do
      target=${target%%#*}
      case $target in ''|*:*) continue ;; esac
      [ -e "$docdir/$target" ] || { echo "${doc##*/}: link to $target does not resolve"; status=1; }
    done < <(grep -oE '\]\([^)]*\)' "$doc" | sed -E 's/^\]\((.*)\)$/\1/')
  done
  return $status
}

# The Python package installed under $1 (a dist-packages directory) is the
# one Debian's python3 imports from there, and it reads a control file that
# the installed varnel-tool ($2) writes; `python3 -m varnel` runs.
check_python_package() {
  local site=$1 tool=$2 dir out status=0
  [ -f "$site/varnel/__init__.py" ] || { echo "no Python package in $site"; return 1; }
  [ -z "$(find "$site/varnel" -name '__pycache__' -o -name '*.pyc')" ] || { echo "compiled files in $site/varnel"; return 1; }
  dir=$(mktemp -d "${TMPDIR:-/tmp}/varnel-python-XXXXXX")
  "$tool" control set "$dir/control.bin" WLBEG=500.25 RATIOLG=2e-6 NLINES=7 >/dev/null
  out=$(cd "$dir" && PYTHONPATH=$site PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import varnel
c = varnel.read_control("control.bin")
print(varnel.__file__, c["WLBEG"], c["RATIOLG"], c["NLINES"])' 2>&1) || true
  [ "$out" = "$site/varnel/__init__.py 500.25 2e-06 7" ] ||
    { echo "the installed Python package does not read a control file: $out"; status=1; }
  out=$(cd "$dir" && PYTHONPATH=$site PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m varnel --version 2>&1) || true
  [ "$out" = "varnel (Python) $("$tool" --version | sed 's/^varnel-tool //')" ] ||
    { echo "python3 -m varnel --version of the installed package: $out"; status=1; }
  rm -rf "$dir"
  return $status
}
