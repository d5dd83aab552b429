"""With assertion checks off (python -O) the checks that guard libxml2 still raise."""
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import io
    from krux import arbo

    def outcome(call):
        try:
            call()
        except Exception as e:
            return type(e).__name__
        return "ok"

    tree = arbo.ElementTree()
    kept = []

    class Keep(arbo.PythonElementClassLookup):
        def lookup(self, doc, element):
            kept.append(element)

    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Keep())
    arbo.fromstring(b"<r/>", parser)
    unbound = arbo.ElementBase.__new__(arbo.ElementBase)
    print(__debug__, outcome(lambda: tree.write(io.BytesIO())), outcome(lambda: tree.find("x")),
          outcome(lambda: kept[0].tag), outcome(lambda: unbound.text), outcome(lambda: unbound.append(arbo.Element("x"))))
""")


@pytest.mark.parametrize("flags, expected", [
    pytest.param([], "True AssertionError AssertionError ReferenceError AssertionError AssertionError", id="checks-on"),
    pytest.param(["-O"], "False AssertionError AssertionError ReferenceError AssertionError AssertionError",
                 id="optimized"),
])
def test_guards_hold_without_assertions(flags, expected):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run([sys.executable, *flags, "-c", SCRIPT], capture_output=True, text=True, env=env,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == expected.split()
