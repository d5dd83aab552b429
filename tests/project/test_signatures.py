"""Text signatures: every public callable of the modules (classes, their methods with __call__, functions) whose
docstring opens with a signature line gives inspect.signature; CPython reads that line as the text signature
when "--" follows it. A few docstrings keep their signature line in __doc__ instead, as documented for them."""
import importlib
import inspect
import re
import types

import pytest

MODULES = ["krux.arbo", "krux.rovevarir", "krux._trovil", "krux.sax", "krux.builder", "krux.html.diff"]
# documented to open with their signature in __doc__ (a text signature would take the line out of it)
SIGNATURE_IN_DOC = {
    "krux.arbo.tostring", "krux.arbo.tounicode", "krux.arbo.tostringlist", "krux.arbo.dump", "krux.arbo.indent",
    "krux.arbo.cleanup_namespaces", "krux.arbo.strip_attributes", "krux.arbo.strip_elements",
    "krux.arbo.strip_tags", "krux.arbo.Extension", "krux.arbo.PyErrorLog", "krux.arbo.PyErrorLog.log",
    "krux.arbo.PyErrorLog.receive", "krux.arbo.clear_error_log", "krux.arbo.use_global_python_log",
    "krux.arbo._ElementTree.parse", "krux.arbo._ElementTree._setroot", "krux.arbo._ElementTree.getroot",
    "krux.arbo.Element",
}
SIGNATURE_LINE = re.compile(r"[A-Za-z_]\w*\(")


def owned(obj, module):
    owner = getattr(obj, "__objclass__", None) or getattr(obj, "__self__", None) or obj
    name = getattr(owner, "__module__", None) or getattr(owner, "__name__", None)
    return isinstance(name, str) and name.split(".")[0] == module.split(".")[0]


def callables():
    found = {}
    for name in MODULES:
        module = importlib.import_module(name)
        for attr in dir(module):
            obj = getattr(module, attr)
            if attr.startswith("__") or not owned(obj, name):
                continue
            if isinstance(obj, type):
                found.setdefault("%s.%s" % (name, attr), obj)
                for member in [*vars(obj), "__call__"]:
                    value = getattr(obj, member, None)
                    if callable(value) and owned(value, name) and not isinstance(value, type):
                        found.setdefault("%s.%s.%s" % (name, attr, member), value)
            elif isinstance(obj, (types.BuiltinFunctionType, types.FunctionType)):
                found.setdefault("%s.%s" % (name, attr), obj)
    rovevarir = importlib.import_module("krux.rovevarir")
    found["krux.rovevarir.E.tag.__call__"] = type(rovevarir.E.tag).__call__  # the maker's callers
    return found


def opening_line(obj):
    """The first line of the docstring as written (the text signature, when CPython took it out of __doc__)."""
    signature = getattr(obj, "__text_signature__", None)
    if signature:
        return getattr(obj, "__name__", "") + signature
    doc = obj.__doc__ if isinstance(getattr(obj, "__doc__", None), str) else ""
    return doc.lstrip().split("\n", 1)[0]


CALLABLES = {name: obj for name, obj in callables().items() if SIGNATURE_LINE.match(opening_line(obj))}


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_a_signature_line_gives_a_signature(name):
    obj = CALLABLES[name]
    if name in SIGNATURE_IN_DOC:
        assert obj.__doc__.startswith(name.rsplit(".", 1)[-1] + "(")
    else:
        inspect.signature(obj)


@pytest.mark.parametrize("obj, signature", [
    pytest.param(lambda: __import__("krux.arbo").arbo.XSLT.__call__, "(self, /, _input, *, profile_run=False, **kw)",
                 id="XSLT.__call__"),
    pytest.param(lambda: __import__("krux.arbo").arbo.XPath.__call__, "(self, /, _arbo_or_element, **_variables)",
                 id="XPath.__call__"),
    pytest.param(lambda: __import__("krux.arbo").arbo.ETXPath.__call__, "(self, /, _arbo_or_element, **_variables)",
                 id="ETXPath.__call__"),
    pytest.param(lambda: type(__import__("krux.rovevarir").rovevarir.E.tag).__call__, "(self, /, *children, **attrib)",
                 id="rovevarir-maker-caller.__call__"),
    pytest.param(lambda: __import__("krux.arbo").arbo.XInclude, "()", id="XInclude"),
    pytest.param(lambda: __import__("krux.arbo").arbo.XMLPullParser,
                 "(events=None, *, tag=None, base_url=None, **kwargs)", id="XMLPullParser"),
])
def test_signature(obj, signature):
    assert str(inspect.signature(obj())) == signature
