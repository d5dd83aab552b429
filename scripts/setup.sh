#!/usr/bin/env bash
# Fresh Debian machine to a working krux: system packages, build, a virtual environment, an example.
# apt is left alone when every package is installed, and waits for its lock when another one runs.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

install_packages
build_tree /usr/bin/python3 build/py311 -DKRUX_TEST_MODULES=ON  # the tree the tests run on, as in scripts/test.sh
install_venv /usr/bin/python3 "$ROOT/.venv"
cd / && "$ROOT/.venv/bin/python" "$ROOT/scripts/example.py"
