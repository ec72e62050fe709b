#!/usr/bin/env bash
# Installs the Python package as a user would, from python/ with pip, but
# without network (Debian's python3 with python3-numpy, python3-pip,
# python3-setuptools and python3-wheel, which tools/setup.sh test installs),
# into a scratch target, and runs pytest on the given tests with only that
# target added to the path. pip builds in the directory it is given, so it
# gets a copy: the source tree stays clean.
#   run_pytest.sh PYTHON PACKAGE_DIR TEST...
# Environment: VARNEL_BIN, VARNEL_BUILD_DIR, VARNEL_SHARED_LIST, as for the
# other end-to-end tests. VARNEL_KEEP_SCRATCH=1 keeps the scratch directory.
set -euo pipefail
python=$1 package=$2
shift 2

missing=()
for module in numpy pytest pip setuptools wheel matplotlib; do
  "$python" -c "import $module" 2>/dev/null || missing+=("$module")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "$python lacks ${missing[*]}: tools/setup.sh test installs them" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/varnel-python-XXXXXX")
if [ -n "${VARNEL_KEEP_SCRATCH:-}" ]; then
  echo "scratch directory kept: $work" >&2
else
  trap 'rm -rf "$work"' EXIT
fi
cp -R "$package" "$work/source"
rm -rf "$work/source/build" "$work/source"/*.egg-info
PIP_ROOT_USER_ACTION=ignore "$python" -m pip install --quiet --disable-pip-version-check \
  --no-build-isolation --no-deps --no-index --target "$work/site" "$work/source"

export VARNEL_PYTHON_SITE=$work/site PYTHONPATH=$work/site PYTHONDONTWRITEBYTECODE=1
export MPLCONFIGDIR=$work/matplotlib
cd "$work"
exec "$python" -m pytest -p no:cacheprovider --basetemp="$work/pytest" -q "$@"
