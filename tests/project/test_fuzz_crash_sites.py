"""tools/fuzz/known.py tells libxml2's own crashes from krux's by the native stack the test module prints: the
outcome depends on the frames' object files, never on the folders the clone or the build lives in."""
import pytest

from conftest import tool_module

KNOWN = tool_module("fuzz/known.py")

HEAD = "ended by a signal in native code\n"
LIBC = "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0)[0x7f0c9e05bfd0]"
LIBXML2 = "/lib/x86_64-linux-gnu/libxml2.so.2(htmlParseDocument+0x2a1)[0x7f0c9d8e11a1]"
PYTHON = "/usr/bin/python3(_PyEval_EvalFrameDefault+0x5b2)[0x55d1c0b3a5f2]"


def _frames(root):
    """The frames of the test module, krux's arbo module and krux.html.diff under a build in root."""
    build = root + "/build/asan"
    return {"test module": build + "/testing/_kruxtest.cpython-311-x86_64-linux-gnu.so(+0x1a2b)[0x7f0c9c01a2b0]",
            "krux": build + "/krux/arbo.cpython-311-x86_64-linux-gnu.so(_ZN4krux9parseHtmlEv+0x52)[0x7f0c9b0e0052]",
            "krux diff": build + "/krux/html/diff/__init__.cpython-311-x86_64-linux-gnu.so(+0x99)[0x7f0c9a000099]"}


ROOTS = [pytest.param("/home/dev/krux", id="clone-named-krux"),
         pytest.param("/srv/krux/krux", id="krux-in-krux"),
         pytest.param("/builds/ci/project", id="clone-elsewhere")]


@pytest.mark.parametrize("root", ROOTS)
@pytest.mark.parametrize("stack, site", [
    pytest.param(["test module", LIBC, LIBXML2, "krux", PYTHON], "htmlParseDocument", id="libxml2-below-krux"),
    pytest.param(["test module", LIBC, "krux", LIBXML2, PYTHON], None, id="krux-innermost"),
    pytest.param(["test module", LIBC, "krux diff", LIBXML2, PYTHON], None, id="krux-subpackage-innermost"),
    pytest.param(["test module", LIBC, PYTHON], None, id="no-libxml2"),
])
def test_crash_site_does_not_depend_on_the_clone_path(root, stack, site):
    frames = _frames(root)
    trace = HEAD + "".join(frames.get(line, line) + "\n" for line in stack)
    assert KNOWN.libxml2_crash_site(trace) == site
