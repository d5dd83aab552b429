#!/usr/bin/env bash
# Builds and runs the whole test suite under Debian's python3 and, where present, CPython 3.13.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

install_packages
status=0

build_tree /usr/bin/python3 build/py311
KRUX_BUILD_DIR="$ROOT/build/py311" /usr/bin/python3 -m pytest -q "$@" || status=1

# The same suite under AddressSanitizer: memory ownership mistakes show up here, not as flaky crashes.
build_tree /usr/bin/python3 build/asan -DKRUX_ASAN=ON
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc KRUX_BUILD_DIR="$ROOT/build/asan" \
  /usr/bin/python3 -m pytest -q "$@" || status=1

# Fuzzing under AddressSanitizer: a fixed seed and number of cases, so every machine runs the same cases
# (half a minute on 8 idle cores, one to two when they are busy; --seconds only stops a run gone wrong).
# tools/fuzz/README.md: longer runs.
/usr/bin/python3 tools/fuzz/run.py run --seed 1 --cases 2000 --seconds 900 --timeout 60 --build build/asan \
  || status=1

if py313=$(find_python313); then
  build_tree "$py313" build/py313
  # Debian's pure-Python pytest serves 3.13 too; the build tree comes first on sys.path.
  KRUX_BUILD_DIR="$ROOT/build/py313" PYTHONPATH=/usr/lib/python3/dist-packages \
    "$py313" -m pytest -q "$@" || status=1
else
  echo "no CPython 3.13 on this machine: tested under $(/usr/bin/python3 --version) only"
fi

# The installed package: pip install . into a virtual environment per interpreter, then the suite from outside
# the build trees (tests of the test-only modules skip) and every module imported from another directory.
installed_check() {
  local python=$1 venv=$2
  shift 2
  install_venv "$python" "$venv" || return 1
  (cd / && "$venv/bin/python" -c 'import krux.arbo, krux._trovil, krux.rovevarir, krux.sax, krux.builder, krux.html.diff, krux.cssselect
assert krux.arbo.__file__.startswith(__import__("sys").prefix), krux.arbo.__file__') || return 1
  env "$@" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests
}
installed_check /usr/bin/python3 "$ROOT/build/venv-py311" || status=1
if [ -n "${py313:-}" ]; then
  installed_check "$py313" "$ROOT/build/venv-py313" PYTHONPATH=/usr/lib/python3/dist-packages || status=1
fi
exit $status
