import os
import sys

# Tests run against a build tree (build/py311, build/py313 ...) or an installed krux.
_build = os.environ.get("KRUX_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "testing"))
    sys.path.insert(0, _build)
