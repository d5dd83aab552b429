#!/usr/bin/env bash
# Fresh Debian machine to a working krux: system packages, build, a virtual environment, an example.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

install_packages
build_tree /usr/bin/python3 build/py311
if [ ! -x .venv/bin/python ]; then
  /usr/bin/python3 -m venv --system-site-packages .venv
fi
.venv/bin/python -m pip install --quiet --no-build-isolation --no-deps --no-index .
cd / && "$ROOT/.venv/bin/python" "$ROOT/scripts/example.py"
