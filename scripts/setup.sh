#!/usr/bin/env bash
# Fresh Debian machine to a working krux: system packages, krux built once and installed with pip into a
# virtual environment (.venv), an example run. apt is left alone when every package is installed, and waits
# for its lock when another one runs. (scripts/test.sh builds its own trees.)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

step "installing the Debian packages"
install_packages

step "building krux and installing it into .venv"
use_ccache
start=$(date +%s)
estimate=$(( 240 / $(nproc) + 5 ))
echo "building krux with pip into $ROOT/.venv: about $estimate s on $(nproc) cores" \
     "(much less when ccache holds an earlier build's objects; the log is build/setup-pip.log)"
mkdir -p build
# pip prints nothing while it compiles: a line every 30 s meanwhile, from a ticker that ends with the script
( while sleep 30; do echo "  still building ($(( $(date +%s) - start )) s)"; done ) &
ticker=$!
trap 'kill "$ticker" 2>/dev/null || true' EXIT
# pip in the foreground (an interrupt reaches it); its failure is reported below, with its log
set +e
trap - ERR
(report_errors; install_venv /usr/bin/python3 "$ROOT/.venv") >build/setup-pip.log 2>&1
pip_rc=$?
report_errors
kill "$ticker" 2>/dev/null || true
if [ "$pip_rc" != 0 ]; then
  tail -n 40 build/setup-pip.log >&2
  echo "setup.sh: failed while $STEP: pip exited with $pip_rc (the whole log: build/setup-pip.log)" >&2
  exit 1
fi
echo "built and installed in $(( $(date +%s) - start )) s"

step "running the example"
cd / && "$ROOT/.venv/bin/python" "$ROOT/scripts/example.py"
echo "krux is installed in $ROOT/.venv: run $ROOT/.venv/bin/python, or 'source $ROOT/.venv/bin/activate'"
