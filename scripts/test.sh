#!/usr/bin/env bash
# Builds krux for Debian's python3 (plain, under AddressSanitizer and under ThreadSanitizer) and, where
# present, CPython 3.13, and runs the whole suite on each build but the ThreadSanitizer one, which runs the
# thread tests and the fuzz harness's threads target (scripts/tsan.sh), on the installed package (from the
# sdist for python3, from this tree for 3.13) and the fixed fuzz cases. The builds run one after another on
# every core; each pass starts in the background as soon as what it needs is built, spread over the cores by
# pytest-xdist, sized by nproc. Each pass's output is printed whole when all are done (it stays in
# build/logs/), then each pass's wall time, and last the totals of all passes. Exits non-zero when a build or
# a pass fails. Arguments go to every pytest pass.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/tsan.sh"
cd "$ROOT"

step "installing the Debian packages"
install_packages $TEST_PACKAGES $TSAN_PACKAGES
step "preparing the builds"
CORES=$(nproc)
LOGS="$ROOT/build/logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
py313=$(find_python313) || py313=""
ASAN_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"

# ccache keeps objects for the next run, also of another clone (the pip builds unpack under build/tmp for that)
use_ccache

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }'; }
declare -A STARTED=() WALL=() RC=()
PASSES=()

# start_pass NAME COMMAND...: runs the command in the background, its output in build/logs/NAME.log.
start_pass() {
  local name=$1
  shift
  PASSES+=("$name")
  STARTED[$name]=$(now)
  ( set +e; trap - ERR; "$@" >"$LOGS/$name.log" 2>&1; rc=$?; now >"$LOGS/$name.end"; echo $rc >"$LOGS/$name.rc" ) &
  echo "started $name"
}

# build_step NAME COMMAND...: one build step in the foreground; a failed step is reported at the end and the
# passes that need it do not start.
FAILED_BUILDS=() BUILDS=()
build_step() {
  local name=$1
  shift
  local start
  start=$(now)
  echo "building $name"
  BUILDS+=("$name")
  if ! "$@" >"$LOGS/build-$name.log" 2>&1; then
    WALL[build-$name]=$(seconds_since "$start")
    FAILED_BUILDS+=("$name")
    echo "building $name failed:"
    tail -n 40 "$LOGS/build-$name.log"
    return 1
  fi
  WALL[build-$name]=$(seconds_since "$start")
}

# The source archive a packager gets, installed with pip into a fresh virtual environment: it has to build
# and install from the archive alone (unpacked under build/tmp, where the compiler cache finds its objects).
install_sdist() {
  rm -rf build/dist build/tmp "$1" && mkdir -p build/tmp &&
    /usr/bin/python3 setup.py -q sdist -d build/dist && rm -rf python/krux.egg-info &&
    /usr/bin/python3 -m venv --system-site-packages "$1" &&
    TMPDIR="$ROOT/build/tmp" "$1/bin/python" -m pip install --quiet --no-build-isolation --no-deps --no-index \
      build/dist/krux-*.tar.gz
}

# The installed package: every module imported from another directory, with no test-only module nor hook
# (a start-up failure asked of the hooks does not happen), then the suite from outside the build trees
# (tests of the test-only modules skip).
installed_check() {
  local venv=$1
  shift
  (cd / && env -u KRUX_BUILD_DIR KRUX_TEST_FAIL_START_STEP=1 "$@" "$venv/bin/python" -c 'import sys, importlib.util
import krux.arbo, krux._trovil, krux.rovevarir, krux.sax, krux.builder, krux.html.diff, krux.cssselect
assert krux.arbo.__file__.startswith(sys.prefix), krux.arbo.__file__
assert not [m for m in ("_kruxtest", "_kruxitertest", "_kruxcapitest") if importlib.util.find_spec(m)]
assert not hasattr(krux.arbo, "_liveness_probe")
print("imported every module from", krux.arbo.__file__)') || return 1
  env -u KRUX_BUILD_DIR "$@" "$venv/bin/python" -m pytest -q -n "$workers" --dist loadgroup "${PYTEST_ARGS[@]}"
}
PYTEST_ARGS=("$@")

# pytest-xdist workers per pass: AddressSanitizer's pass is the longest and gets one per core; the others
# share the cores (the machine's scheduler evens out the load). `--dist loadgroup` runs the tests marked
# xdist_group("big-documents") on one worker of each pass: each holds a gigabyte or more under AddressSanitizer,
# and eight at once beside the other passes ran a machine of 24 GB out of memory.
asan_workers=$CORES
workers=$(( CORES / 2 > 1 ? CORES / 2 : 1 ))
fuzz_workers=$(( CORES / 2 > 1 ? (CORES / 2 < 4 ? CORES / 2 : 4) : 1 ))
# Builds run one after another on every core, the longest pass's tree first; each pass starts as soon as
# what it needs is built, alongside the builds after it.
export CMAKE_BUILD_PARALLEL_LEVEL=$CORES
build_start=$(now)

if build_step asan build_tree /usr/bin/python3 build/asan -DKRUX_ASAN=ON -DKRUX_TEST_MODULES=ON; then
  # The suite under AddressSanitizer: memory ownership mistakes show up here, not as flaky crashes. The
  # workers inherit the preloaded sanitizer runtime.
  start_pass asan env LD_PRELOAD="$ASAN_PRELOAD" ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
    KRUX_BUILD_DIR="$ROOT/build/asan" /usr/bin/python3 -m pytest -q -n "$asan_workers" --dist loadgroup \
    --durations=20 "$@"
  # Fuzzing under AddressSanitizer: a fixed seed and number of cases, so every machine runs the same cases
  # (--seconds only stops a run gone wrong). tools/fuzz/README.md: longer runs.
  start_pass fuzz /usr/bin/python3 tools/fuzz/run.py run --seed 1 --cases 2000 --seconds 1500 --timeout 60 \
    --workers "$fuzz_workers" --build build/asan
fi
# ThreadSanitizer over krux and libxml2 and libxslt built with it (from Debian's sources, once per version): the
# thread tests and the fuzz harness's threads target, alongside the others (see scripts/tsan.sh); KRUX_TSAN=0
# leaves it out.
if [ "${KRUX_TSAN:-1}" = 1 ] && build_step tsan-libs tsan_libraries && build_step tsan tsan_krux; then
  start_pass tsan tsan_pass "$@"
fi
# The plain trees are built as the package is (Release), so that the compiler cache gives the package builds
# every object but src/arbo/module/arbo.cpp's (the only unit with test hooks); the sanitizer tree keeps its debug info.
if build_step py311 build_tree /usr/bin/python3 build/py311 -DCMAKE_BUILD_TYPE=Release -DKRUX_TEST_MODULES=ON; then
  start_pass py311 env KRUX_BUILD_DIR="$ROOT/build/py311" /usr/bin/python3 -m pytest -q -n "$workers" \
    --dist loadgroup "$@"
fi
if build_step sdist-py311 install_sdist "$ROOT/build/venv-py311"; then
  start_pass installed-sdist-py311 installed_check "$ROOT/build/venv-py311"
fi
if [ -n "$py313" ]; then
  if build_step py313 build_tree "$py313" build/py313 -DCMAKE_BUILD_TYPE=Release -DKRUX_TEST_MODULES=ON; then
    # Debian's pure-Python pytest (and pytest-xdist) serve 3.13 too; the build tree comes first on sys.path.
    start_pass py313 env KRUX_BUILD_DIR="$ROOT/build/py313" PYTHONPATH=/usr/lib/python3/dist-packages \
      "$py313" -m pytest -q -n "$workers" --dist loadgroup "$@"
  fi
  if build_step installed-py313 install_venv "$py313" "$ROOT/build/venv-py313"; then
    start_pass installed-py313 installed_check "$ROOT/build/venv-py313" PYTHONPATH=/usr/lib/python3/dist-packages
  fi
else
  echo "no CPython 3.13 on this machine: tested under $(/usr/bin/python3 --version) only"
fi
WALL[builds]=$(seconds_since "$build_start")

# ---- wait, then the outputs, the wall times and the totals ----
status=0
collect() {
  local name
  for name in "${PASSES[@]}"; do
    if [ -z "${RC[$name]:-}" ] && [ -f "$LOGS/$name.rc" ]; then
      RC[$name]=$(cat "$LOGS/$name.rc")
      WALL[$name]=$(awk -v a="${STARTED[$name]}" -v b="$(cat "$LOGS/$name.end")" 'BEGIN { printf "%.0f", b - a }')
      echo "finished $name after ${WALL[$name]} s (exit ${RC[$name]})"
    fi
  done
}
collect
while [ -n "$(jobs -rp)" ]; do
  wait -n || true
  collect
done
wait || true
collect
for name in "${PASSES[@]}"; do
  [ -n "${RC[$name]:-}" ] || { RC[$name]=255; WALL[$name]=$(seconds_since "${STARTED[$name]}"); }
done

passed=0 failed=0 skipped=0
summary_re='([0-9]+) (passed|failed|skipped|error|errors)'
for name in "${PASSES[@]}"; do
  echo
  echo "======== $name ========"
  cat "$LOGS/$name.log"
  counted=0
  line=$(grep -E "^(=+ )?[0-9]+ (passed|failed|skipped|error|errors|deselected)" "$LOGS/$name.log" | tail -n 1 || true)
  while [[ $line =~ $summary_re ]]; do
    case ${BASH_REMATCH[2]} in
      passed) passed=$(( passed + BASH_REMATCH[1] )) ;;
      skipped) skipped=$(( skipped + BASH_REMATCH[1] )) ;;
      *) failed=$(( failed + BASH_REMATCH[1] )); counted=1 ;;
    esac
    line=${line#*"${BASH_REMATCH[0]}"}
  done
  if [ "${RC[$name]}" != 0 ]; then
    status=1
    [ "$counted" = 1 ] || failed=$(( failed + 1 ))  # a pass that failed without a count of failed tests
  fi
done

for name in "${FAILED_BUILDS[@]}"; do
  echo
  echo "======== build $name FAILED ========"
  cat "$LOGS/build-$name.log"
  status=1
  failed=$(( failed + 1 ))
done

# what made each failed pass fail, last, where a reader of only the output's end sees it
for name in "${PASSES[@]}"; do
  [ "${RC[$name]}" != 0 ] || continue
  echo
  echo "======== why $name failed (exit ${RC[$name]}; its whole output is above) ========"
  # failed tests, crashed workers, fuzz findings, ThreadSanitizer's reports (tools/tsan.py's summary)
  grep -E "^(FAILED|ERROR) |crashed while running|node down|^tsan: |^fuzz: |^    (seen in|  )|Timeout" \
    "$LOGS/$name.log" | grep -vE "^fuzz: known |^tsan: lib.* loaded from" | head -n 60 || true
  echo "-------- the end of its output --------"
  tail -n 12 "$LOGS/$name.log"
done

echo
echo "======== wall times ($CORES cores, load $(cut -d' ' -f1-3 /proc/loadavg)) ========"
printf '  %-24s %5s s  (one after another, alongside the passes started meanwhile)\n' builds "${WALL[builds]}"
for name in "${BUILDS[@]}"; do
  printf '    %-22s %5s s\n' "$name" "${WALL[build-$name]}"
done
for name in "${PASSES[@]}"; do
  printf '  %-24s %5s s  %s\n' "$name" "${WALL[$name]}" "$([ "${RC[$name]}" = 0 ] && echo ok || echo "FAILED (exit ${RC[$name]})")"
done
echo "total: $passed passed, $failed failed, $skipped skipped"
exit $status
