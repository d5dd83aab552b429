import os
import sys

# Tests run against a build tree (build/py311, build/py313 ...) or an installed krux.
_build = os.environ.get("KRUX_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "testing"))
    sys.path.insert(0, _build)


import pytest  # noqa: E402


@pytest.fixture
def deep_tree():
    """Makes a parsed tree of depth nested <n> elements: returns (top, deepest)."""
    def make(depth):
        from krux import arbo
        top = arbo.fromstring(b"<n>" * depth + b"</n>" * depth, arbo.XMLParser(huge_tree=True))
        *_, deepest = top.iter()
        return top, deepest
    return make
