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
install_venv /usr/bin/python3 "$ROOT/.venv" >build/setup-pip.log 2>&1 &
pip_job=$!
# a line every 30 s while pip, which prints nothing meanwhile, compiles
while ! wait_for "$pip_job" 30; do
  echo "  still building ($(( $(date +%s) - start )) s)"
done
pip_rc=0
wait "$pip_job" || pip_rc=$?
if [ "$pip_rc" != 0 ]; then
  tail -n 40 build/setup-pip.log >&2
  echo "setup.sh: failed while $STEP: pip exited with $pip_rc (the whole log: build/setup-pip.log)" >&2
  exit 1
fi
echo "built and installed in $(( $(date +%s) - start )) s"

step "running the example"
cd / && "$ROOT/.venv/bin/python" "$ROOT/scripts/example.py"
echo "krux is installed in $ROOT/.venv: run $ROOT/.venv/bin/python, or 'source $ROOT/.venv/bin/activate'"
