"""krux.rovevarir start-up: the binding to krux.arbo through __capi__ and its classes, the public namespace,
and the import failures of a doctored main module (each in a child interpreter)."""
import os
import subprocess
import sys

import pytest

from krux import arbo

PYTYPE_NS = "urn:krux:rovevarir:pytype"

ALL = [
    "BoolElement", "DataElement", "E", "Element", "ElementMaker", "FloatElement", "IntElement", "NoneElement",
    "NumberElement", "ObjectPath", "ObjectifiedDataElement", "ObjectifiedElement", "RovevarirElementClassLookup",
    "PYTYPE_ATTRIBUTE", "PyType", "StringElement", "SubElement", "XML", "annotate", "deannotate", "dump",
    "enable_recursive_str", "fromstring", "getRegisteredTypes", "makeparser", "parse", "pyannotate",
    "pytypename", "set_default_parser", "set_pytype_attribute_tag", "xsiannotate",
]


def _child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = ":".join(p for p in sys.path if p)
    return env


def _run(code, *options):
    return subprocess.run([sys.executable, *options, "-c", code], capture_output=True, text=True, env=_child_env())


def test_public_namespace(rovevarir):
    assert rovevarir.__all__ == ALL
    assert all(hasattr(rovevarir, name) for name in ALL)
    assert rovevarir.__version__ == arbo.__version__
    assert rovevarir.SubElement is arbo.SubElement
    assert rovevarir.__test__ == {}
    assert rovevarir.PYTYPE_ATTRIBUTE == "{%s}pytype" % PYTYPE_NS
    assert not hasattr(rovevarir, "pickleReduceElementTree")
    assert callable(getattr(rovevarir, "__unpickleElementTree"))
    assert not hasattr(rovevarir, "_RovevarirElementMakerCaller")


def test_class_tree(rovevarir):
    R = rovevarir
    assert R.ObjectifiedElement.__bases__ == (arbo.ElementBase,)
    assert R.RovevarirElementClassLookup.__bases__ == (arbo.ElementClassLookup,)
    chain = [(R.ObjectifiedDataElement, R.ObjectifiedElement), (R.NumberElement, R.ObjectifiedDataElement),
             (R.IntElement, R.NumberElement), (R.FloatElement, R.NumberElement), (R.BoolElement, R.IntElement),
             (R.StringElement, R.ObjectifiedDataElement), (R.NoneElement, R.ObjectifiedDataElement)]
    for cls, base in chain:
        assert cls.__bases__ == (base,)
    assert "__vtable__" in R.ElementMaker.__dict__
    with pytest.raises(TypeError):
        type(R.E.x)("x")  # the caller class has no constructor
    with pytest.raises(TypeError):
        type("Sub", (type(R.E.x),), {})


def test_import_twice_gives_the_same_module(rovevarir):
    import importlib
    assert importlib.import_module("krux.rovevarir") is rovevarir


def test_annotation_namespace_is_the_main_modules_py_prefix(rovevarir):
    assert arbo.Element("{%s}t" % PYTYPE_NS).prefix == "py"
    assert rovevarir.E.x(1).nsmap["py"] == PYTYPE_NS


# The child rebuilds __capi__ (or a class) of krux.arbo before importing krux.rovevarir.
_DOCTOR = """
import ctypes, sys, warnings
from krux import arbo
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
KEEP = []
def capsule(name):
    text = ctypes.create_string_buffer(name.encode())
    KEEP.append(text)
    return new_capsule(1, ctypes.addressof(text), None)
{doctor}
try:
    import krux.rovevarir
except BaseException as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print("imported")
"""


_BIG = "type('Big', (arbo._ElementTree,), {'__slots__': ('extra',)})"


@pytest.mark.parametrize("doctor, expected", [
    pytest.param("del arbo.__capi__['makeElement']",
                 "ImportError: krux.arbo does not export expected C function makeElement", id="missing"),
    pytest.param("arbo.__capi__['textOf'] = capsule('PyObject *(struct _xmlNode *)')",
                 "TypeError: C function krux.arbo.textOf has wrong signature (expected PyObject *(xmlNode *), "
                 "got PyObject *(struct _xmlNode *))", id="wrong-signature"),
    pytest.param("arbo.__capi__['hasChild'] = 42",
                 "TypeError: C function krux.arbo.hasChild has wrong signature (expected int (xmlNode *), "
                 "got (not a named capsule))", id="not-a-capsule"),
    pytest.param("del arbo.__capi__",
                 "AttributeError: module 'krux.arbo' has no attribute '__capi__'", id="no-table"),
    pytest.param("arbo._Element = type('Small', (), {})",
                 "ValueError: krux.arbo._Element size changed, may indicate binary incompatibility. "
                 "Expected %d from C header, got %d from PyObject"
                 % (arbo._Element.__basicsize__, type("Small", (), {}).__basicsize__), id="smaller-class"),
    pytest.param("arbo._Document = 5", "TypeError: krux.arbo._Document is not a type object", id="not-a-type"),
    pytest.param("warnings.simplefilter('error')\narbo._ElementTree = " + _BIG,
                 "RuntimeWarning: krux.arbo._ElementTree size changed, may indicate binary incompatibility. "
                 "Expected %d from C header, got %d from PyObject"
                 % (arbo._ElementTree.__basicsize__, arbo._ElementTree.__basicsize__ + 8),
                 id="larger-class-warning-as-error"),
    pytest.param("arbo._ElementTree = " + _BIG, "imported", id="larger-class-warns"),
])
def test_import_failures_of_a_doctored_main_module(doctor, expected):
    result = _run(_DOCTOR.replace("{doctor}", doctor))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


def test_failed_import_is_forgotten_and_can_be_retried():
    code = (
        "from krux import arbo\n"
        "saved = arbo.__capi__.pop('utf8')\n"
        "try:\n"
        "    import krux.rovevarir\n"
        "except ImportError as e:\n"
        "    print('failed:', e)\n"
        "arbo.__capi__['utf8'] = saved\n"
        "import sys; sys.modules.pop('krux.rovevarir', None)\n"
        "import krux.rovevarir as R\n"
        "print('retried:', R.fromstring('<r><a>1</a></r>').a + 1)\n"
    )
    result = _run(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["failed: krux.arbo does not export expected C function utf8",
                                          "retried: 2"]


def test_failure_names_the_start_up_in_the_traceback():
    result = _run("from krux import arbo\ndel arbo.__capi__['tagMatches']\nimport krux.rovevarir")
    assert result.returncode != 0
    assert "init krux.rovevarir" in result.stderr


def test_second_module_object_is_refused():
    code = (
        "import importlib.util, krux.rovevarir as R\n"
        "spec = importlib.util.find_spec('krux.rovevarir')\n"
        "try:\n"
        "    spec.loader.exec_module(importlib.util.module_from_spec(spec))\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
        "print(R.fromstring('<r><a>1</a></r>').a + 1)\n"
    )
    result = _run(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Module 'rovevarir' has already been imported. Re-initialisation is not supported.", "2"]


def test_import_issues_no_warning_for_the_interpreter_it_was_built_for():
    result = _run("import krux.rovevarir", "-W", "error")
    assert result.returncode == 0, result.stderr
