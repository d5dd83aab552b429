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


@pytest.fixture
def xsltproc():
    """Runs libxslt's xsltproc (Debian xsltproc): xsltproc(*args) -> (returncode, stdout bytes, stderr text)."""
    path = shutil.which("xsltproc")
    if not path:
        pytest.skip("xsltproc is not installed")

    def run(*args):
        proc = subprocess.run([path, *map(str, args)], capture_output=True)
        return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")
    return run


@pytest.fixture
def rovevarir():
    """krux.rovevarir, with its module-wide settings (parser, annotation attribute, recursive str, type
    registry) put back as they were after the test."""
    from krux import rovevarir as module
    saved = module.getRegisteredTypes()
    yield module
    module.set_default_parser()
    module.set_pytype_attribute_tag()
    module.enable_recursive_str(False)
    for pytype in module.getRegisteredTypes():
        pytype.unregister()
    for pytype in saved:
        pytype.register()


@pytest.fixture
def deep_tree():
    """Makes a parsed tree of depth nested <n> elements: returns (top, deepest)."""
    def make(depth):
        from krux import arbo
        top = arbo.fromstring(b"<n>" * depth + b"</n>" * depth, arbo.XMLParser(huge_tree=True))
        *_, deepest = top.iter()
        return top, deepest
    return make
