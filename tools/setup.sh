#!/usr/bin/env bash
# The one list of the Debian packages that building and testing varnel need,
# and the one place that installs them. tools/demo.sh, tools/test.sh and
# .ci/run call it before they configure anything.
#
#   tools/setup.sh [--check] GROUP...
#
# Groups:
#   build  varnel and varnel-tool (what tools/demo.sh needs)
#   test   the test suite, with the install and Debian package tests, the
#          Python package's (Debian's python3 with numpy, pytest, pip,
#          setuptools, wheel and matplotlib) and the job array on a one-node
#          Slurm cluster
#   bench  the conversion micro-benchmark of bench/ (optional there)
#   fuzz   the libFuzzer target of the record reader (clang)
#
# Missing packages are installed through apt-get when run as root, through
# sudo where it exists; otherwise the script stops (status 1) and prints the
# exact apt-get line to run. --check only reports (status 1 when something
# is missing). Packages marked optional (o) are never a reason to stop; they
# join an install that happens anyway. Packages of a service (s: the Slurm
# cluster's daemons) are installed after the others, in an install of their
# own: where their maintainer scripts cannot run (a root without a user's
# access to /) they are purged again, with a note, and the test that needs
# them reports itself skipped, saying why.
set -euo pipefail

# group  package             kind      probe: a command, include/<header> (under
#                                      /usr or /usr/local), or an absolute glob
packages='
build  cmake               -  cmake
build  g++                 -  g++
build  ninja-build         o  ninja
build  libcli11-dev        -  include/CLI/CLI.hpp
build  libfmt-dev          -  include/fmt/format.h
test   libgtest-dev        -  include/gtest/gtest.h
test   file                -  file
test   dpkg-dev            -  dpkg-shlibdeps
test   lintian             -  lintian
test   python3             -  python3
test   slurm-wlm           s  slurmctld
test   munge               s  munged
test   python3-numpy       -  /usr/lib/python3/dist-packages/numpy
test   python3-pytest      -  /usr/lib/python3/dist-packages/pytest
test   python3-pip         -  /usr/lib/python3/dist-packages/pip
test   python3-setuptools  -  /usr/lib/python3/dist-packages/setuptools
test   python3-wheel       -  /usr/lib/python3/dist-packages/wheel
test   python3-matplotlib  -  /usr/lib/python3/dist-packages/matplotlib
bench  libbenchmark-dev    -  include/benchmark/benchmark.h
fuzz   clang               -  clang++
fuzz   libclang-rt-14-dev  -  /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a
'

usage() {
  echo "usage: tools/setup.sh [--check] build|test|bench|fuzz..." >&2
  exit 2
}

check_only=0
groups=()
for arg in "$@"; do
  case $arg in
    --check) check_only=1 ;;
    build|test|bench|fuzz) groups+=("$arg") ;;
    *) usage ;;
  esac
done
[ ${#groups[@]} -gt 0 ] || usage

present() {
  local probe=$1 f
  case $probe in
    include/*) [ -e "/usr/$probe" ] || [ -e "/usr/local/$probe" ] ;;
    /*) for f in $probe; do [ -e "$f" ] && return 0; done; return 1 ;;
    *) command -v "$probe" >/dev/null 2>&1 ;;
  esac
}

required=()
optional=()
service=()
while read -r group pkg opt probe; do
  [ -n "$group" ] || continue
  [[ " ${groups[*]} " == *" $group "* ]] || continue
  present "$probe" && continue
  case $opt in
    o) optional+=("$pkg") ;;
    s) service+=("$pkg") ;;
    *) required+=("$pkg") ;;
  esac
done <<<"$packages"

[ ${#required[@]} -gt 0 ] || [ ${#service[@]} -gt 0 ] || exit 0

install=(apt-get install -y --no-install-recommends "${required[@]}" "${optional[@]}" "${service[@]}")
if [ $check_only = 1 ]; then
  echo "setup: missing: ${required[*]} ${service[*]}"
  exit 1
fi

stop() {
  # Only service packages missing: their tests skip, the rest goes on.
  if [ ${#required[@]} -eq 0 ]; then
    echo "setup: ${service[*]} missing ($1); the tests that need them report themselves skipped" >&2
    exit 0
  fi
  echo "setup: missing Debian packages: ${required[*]}" >&2
  echo "setup: $1; run this as root, then this command again:" >&2
  echo "  ${install[*]}" >&2
  exit 1
}
command -v apt-get >/dev/null 2>&1 || stop "no apt-get here (not Debian?): install their equivalents, or on Debian"
if [ "$(id -u)" = 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  stop "not root and no sudo"
fi

echo "setup: installing ${required[*]} ${optional[*]} ${service[*]}"
# A fresh image may carry no package lists at all.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q || stop "apt-get update failed"
if [ ${#required[@]} -gt 0 ]; then
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${required[@]}" "${optional[@]}" -q || stop "apt-get install failed"
fi
if [ ${#service[@]} -gt 0 ]; then
  if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${service[@]}" -q; then
    # A package left half configured would fail every later install.
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y --auto-remove "${service[@]}" -q || true
    echo "setup: ${service[*]} could not be set up here and were removed again; the tests that need them report themselves skipped" >&2
  fi
fi
