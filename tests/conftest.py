import os
import sys

# Tests run against a build tree (build/py311, build/py313 ...) or an installed krux.
_build = os.environ.get("KRUX_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "testing"))
    sys.path.insert(0, _build)


import shutil  # noqa: E402
import subprocess  # noqa: E402

import pytest  # noqa: E402


@pytest.fixture
def xmllint():
    """Runs libxml2's xmllint (Debian libxml2-utils): xmllint(*args) -> (returncode, stderr lines)."""
    path = shutil.which("xmllint")
    if not path:
        pytest.skip("xmllint is not installed")

    def run(*args):
        proc = subprocess.run([path, "--noout", *map(str, args)], capture_output=True, text=True)
        return proc.returncode, proc.stderr.splitlines()
    return run
