# Shared by the set-up and test scripts: where things are, and how to build one interpreter's tree.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# A failing command ends the script with one line on stderr naming the step it was in (set with `step`), the
# command and its exit status: a script never stops silently. Functions and subshells inherit the trap (-E);
# a background pass that is allowed to fail clears it (`trap - ERR`).
# A command run through `run` is named as it ran, its variables expanded.
STEP="starting"
RUNNING=""
step() { STEP=$*; }
run() { RUNNING=$*; "$@"; RUNNING=""; }
on_error() {
  local rc=$1 line=$2 command=$3
  # inside run: what it ran, at the line that called it
  if [ "${FUNCNAME[1]:-}" = run ]; then command=$RUNNING line=${BASH_LINENO[1]}; fi
  echo "$(basename "$0"): failed while $STEP: '$command' exited with $rc (line $line)" >&2
}
report_errors() {
  set -eE
  trap 'on_error $? $LINENO "$BASH_COMMAND"' ERR
}
report_errors
# docbook-xml gives the XML catalog local DocBook 4 DTDs, which the catalog tests parse against;
# libxml2-utils gives xmllint, whose XPath results the XPath tests compare with; xsltproc gives libxslt's
# own command line, whose output the XSLT tests compare with (docbook-xsl: its real-world case).
DEBIAN_PACKAGES="cmake ninja-build g++ pkg-config libxml2-dev libxslt1-dev zlib1g-dev python3-dev
  python3-venv python3-pytest python3-setuptools python3-wheel docbook-xml docbook-xsl
  libxml2-utils docbook5-xml xsltproc ccache"
# What scripts/test.sh uses besides: pytest-xdist runs each pass's tests on several cores.
TEST_PACKAGES="python3-pytest-xdist"

# install_packages [more packages]: the Debian packages above, and any given. Nothing is asked of apt when
# every one of them is installed (another package manager may hold its lock meanwhile); otherwise apt installs
# exactly the missing ones, waiting for its lock (up to 10 minutes) instead of failing at once.
# KRUX_SKIP_PACKAGES=1 leaves the packages to the caller (a machine without apt, or without network).
install_packages() {
  if [ "${KRUX_SKIP_PACKAGES:-0}" = 1 ]; then
    echo "not installing packages (KRUX_SKIP_PACKAGES=1)"
    return 0
  fi
  local wanted="$DEBIAN_PACKAGES $*" status installed missing="" package
  # dpkg-query exits 1 when any package is unknown to dpkg (never installed): that is an answer, not a failure.
  # A package is installed when its status ends in "installed", whatever is wanted of it ("hold ok installed"
  # for one kept at its version); "half-installed", "config-files" and the like are not.
  status=$(dpkg-query -W -f='${Package}:${Status}\n' $wanted 2>/dev/null) || true
  installed=" $(sed -n 's/:[a-z]* ok installed$//p' <<<"$status" | tr '\n' ' ')"
  for package in $wanted; do
    [[ "$installed" == *" $package "* ]] || missing="$missing $package"
  done
  [ -n "$missing" ] || return 0
  echo "installing:$missing"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  local apt="apt-get -o DPkg::Lock::Timeout=600"
  run $sudo $apt update -qq
  run $sudo env DEBIAN_FRONTEND=noninteractive $apt install -y -qq --no-install-recommends $missing
}

# A CPython 3.13 with the GIL, if the machine has one (pyenv keeps it off PATH unless selected).
find_python313() {
  local candidate
  for candidate in "$(command -v python3.13 2>/dev/null)" "$HOME"/.pyenv/versions/3.13*/bin/python3.13 \
                   /usr/local/bin/python3.13 /usr/bin/python3.13; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null || continue
    echo "$candidate"
    return 0
  done
  return 1
}

# use_ccache: CMake's builds (ours and pip's) compile through ccache where it is installed, also across clones
# (paths are taken relative to the clone). KRUX_CCACHE=0 builds without it.
use_ccache() {
  if [ "${KRUX_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$ROOT" \
           CCACHE_NOHASHDIR=1
  fi
}

# build_tree PYTHON DIR [extra cmake args]: configure once, then build incrementally.
build_tree() {
  local python=$1 dir=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DPython3_EXECUTABLE="$python" "$@" >/dev/null
  fi
  cmake --build "$dir"
}

# install_venv PYTHON DIR: a virtual environment at DIR with krux installed by pip from this tree (the
# package build, without the test-only modules). Debian's python3 gets its packages through
# --system-site-packages; another interpreter gets setuptools and wheel from the wheels it ships for its own
# tests when it has none (no package index is used).
install_venv() {
  local python=$1 dir=$2
  if [ ! -x "$dir/bin/python" ]; then
    if [ "$python" = /usr/bin/python3 ]; then
      "$python" -m venv --system-site-packages "$dir"
    else
      "$python" -m venv "$dir"
    fi
  fi
  if ! "$dir/bin/python" -c 'import setuptools, wheel' 2>/dev/null; then
    local wheels
    wheels=$("$dir/bin/python" -c 'import os, sysconfig; print(os.path.join(sysconfig.get_path("stdlib"), "test", "wheeldata"))')
    "$dir/bin/python" -m pip install --quiet --no-index --find-links "$wheels" setuptools wheel
  fi
  "$dir/bin/python" -m pip install --quiet --no-build-isolation --no-deps --no-index "$ROOT"
}
