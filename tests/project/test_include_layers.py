"""Includes and symbol references point down the layers of src/, checked by tools/check_includes.py against
the lists of the inversions that remain (tools/include_inversions.txt, tools/link_inversions.txt, which may
only shrink); the rule itself is tried on single includes and on nm's lines. The checker also keeps the
interpreter's private API, and its look-ups that read a failure as absent, inside src/core/compat_python.h."""
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, REPO_ROOT as ROOT

CHECKER = os.path.join(ROOT, "tools", "check_includes.py")

pytestmark = pytest.mark.skipif(not os.path.exists(CHECKER), reason="needs the source tree")


@pytest.fixture(scope="module")
def checker():
    spec = importlib.util.spec_from_file_location("check_includes", CHECKER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_no_new_inversions_and_no_stale_entries():
    proc = subprocess.run([sys.executable, CHECKER], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize("unit, included, reason", [
    pytest.param("src/arbo/tree/proxy.cpp", "core/ref.h", None, id="core-from-tree"),
    pytest.param("src/arbo/tree/proxy.cpp", "arbo/tree/proxy.h", None, id="own-folder"),
    pytest.param("src/arbo/xslt/xslt.cpp", "arbo/parse/parser.h", None, id="down"),
    pytest.param("src/arbo/tree/proxy.cpp", "krux/arbo.h", None, id="exported-api"),
    pytest.param("src/arbo/tree/element.cpp", "arbo/parse/parser.h", "upward include", id="up"),
    pytest.param("src/arbo/output/c14n.cpp", "arbo/query/xpath.h", "sideways include", id="sideways"),
    pytest.param("src/core/args.cpp", "arbo/module/module.h", "core includes nothing above it", id="core-up"),
    pytest.param("src/arbo/errors/xmlerror.cpp", "arbo/base/startup.h", None, id="base-from-errors"),
    pytest.param("src/arbo/base/filenames.cpp", "arbo/errors/xmlerror.h", "upward include", id="base-up"),
    pytest.param("src/core/args.cpp", "arbo/base/startup.h", "core includes nothing above it", id="core-into-base"),
    pytest.param("src/sax/sax.cpp", "arbo/base/startup.h", "sibling modules see only core and include/krux",
                 id="sibling-into-base"),
    pytest.param("src/sax/sax.cpp", "core/ref.h", None, id="sibling-core"),
    pytest.param("src/rovevarir/objectpath/objectpath.cpp", "rovevarir/rovevarir.h", None, id="sibling-own"),
    pytest.param("src/sax/sax.cpp", "arbo/tree/proxy.h", "sibling modules see only core and include/krux",
                 id="sibling-into-arbo"),
    pytest.param("include/krux/capi.h", "core/ref.h", "include/krux/ includes only itself", id="exported-api-up"),
])
def test_rule(checker, unit, included, reason):
    assert checker.inversion(unit, included) == reason


@pytest.mark.parametrize("text, names", [
    pytest.param("PyObject* d = _PyType_Lookup(type, name);", ["_PyType_Lookup"], id="private-function"),
    pytest.param("PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;",
                 ["PyListObject", "ob_item"], id="list-items"),
    pytest.param("return reinterpret_cast<PyListObject*>(list)->allocated;", ["PyListObject", "allocated"],
                 id="list-allocation"),
    pytest.param("PyObject* v = PyObject_GenericGetAttr(op, name);", [], id="public-function"),
    pytest.param("Py_ssize_t allocated = 0;", [], id="own-variable"),
    pytest.param('.tp_name = "krux.arbo._PythonSaxParserTarget",', [], id="in-a-literal"),
    pytest.param("// _PyType_Lookup would assign a version tag\n/* ob_item */", [], id="in-comments"),
])
def test_private_api_names(checker, text, names):
    assert checker.private_names(text) == names


def test_private_api_only_in_compat_header(checker):
    assert checker.private_api_uses() == []


@pytest.mark.parametrize("text, names", [
    pytest.param('PyObject* v = PyDict_GetItemString(d, "k");', ["PyDict_GetItemString"], id="dict-string"),
    pytest.param("if (PyObject_HasAttr(o, n) && PyDict_GetItem(d, k))", ["PyObject_HasAttr", "PyDict_GetItem"],
                 id="attr-and-dict"),
    pytest.param("PyObject* dict = PyThreadState_GetDict();", ["PyThreadState_GetDict"], id="thread-state"),
    pytest.param("v = PyDict_GetItemWithError(d, k); w = PyDict_GetItemRef(d, k, &r);", [], id="error-telling"),
    pytest.param("// PyDict_GetItem would clear it\nx = \"PyObject_HasAttr\";", [], id="in-comments-and-literals"),
])
def test_failure_as_absent_names(checker, text, names):
    assert checker.failure_as_absent_names(text) == names


def test_lookups_that_read_a_failure_as_absent_only_in_compat_header(checker):
    assert checker.failure_as_absent_uses() == []


@pytest.mark.parametrize("text, names", [
    pytest.param("return PyErr_NoMemory();", ["PyErr_NoMemory"], id="no-memory"),
    pytest.param("PyErr_SetNone(PyExc_MemoryError);", ["PyErr_SetNone(PyExc_MemoryError"], id="set-none"),
    pytest.param("Ref<> exc = steal(PyObject_CallNoArgs(PyExc_MemoryError));",
                 ["PyObject_CallNoArgs(PyExc_MemoryError"], id="made-without-words"),
    pytest.param('PyErr_SetString(PyExc_MemoryError, kOutOfMemory); return raiseNoMemory();', [], id="with-words"),
    pytest.param("// PyErr_NoMemory has no words\nx = \"PyErr_NoMemory()\";", [], id="in-comments-and-literals"),
])
def test_wordless_memory_error_names(checker, text, names):
    assert checker.wordless_memory_error_names(text) == names


def test_every_memory_error_has_words(checker):
    assert checker.wordless_memory_error_uses() == []


def build_objects():
    return BUILD_DIR if BUILD_DIR and os.path.isdir(os.path.join(BUILD_DIR, "CMakeFiles")) else None


@pytest.mark.skipif(not build_objects() or not shutil.which("nm"), reason="needs a build tree's object files and nm")
def test_link_level_checked_against_the_list():
    proc = subprocess.run([sys.executable, CHECKER, "--objects", build_objects()], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "link level: " in proc.stdout and "no object files" not in proc.stdout


def built_test_modules():
    build = build_objects()
    testing = os.path.join(build, "testing") if build else None
    if not testing or not os.path.isdir(testing):
        return []
    return sorted(name.split(".")[0] for name in os.listdir(testing) if name.endswith(".so"))


@pytest.mark.parametrize("name", built_test_modules())
def test_test_modules_link(name):
    # the test files import these with importorskip: a symbol a unit no longer defines would skip them
    proc = subprocess.run([sys.executable, "-c", "import " + name], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                              [os.path.join(build_objects(), "testing"), build_objects()])))
    assert proc.returncode == 0, proc.stderr


NM_LINES = """\
CMakeFiles/arbo.dir/src/arbo/module/arbo.cpp.o:0000000000000010 T krux::arboModule()
CMakeFiles/arbo.dir/src/arbo/tree/tagmatch.cpp.o:                 U krux::arboModule()
CMakeFiles/arbo.dir/src/arbo/module/elementtree.cpp.o:                 U krux::elementFactory()
CMakeFiles/arbo.dir/src/arbo/tree/elementfactory.cpp.o:0000000000000000 T krux::elementFactory()
CMakeFiles/arbo.dir/src/arbo/output/c14n.cpp.o:                 U krux::compileXPath()
CMakeFiles/arbo.dir/src/arbo/query/xpath.cpp.o:0000000000000000 T krux::compileXPath()
CMakeFiles/arbo.dir/src/arbo/base/filenames.cpp.o:                 U krux::moduleAbspath()
CMakeFiles/arbo.dir/src/core/args.cpp.o:                 U krux::keepGlobal()
CMakeFiles/arbo.dir/src/arbo/base/startup.cpp.o:0000000000000030 T krux::keepGlobal()
CMakeFiles/arbo.dir/src/arbo/errors/xmlerror.cpp.o:                 U krux::keepGlobal()
CMakeFiles/arbo.dir/src/arbo/module/arbo.cpp.o:0000000000000020 T krux::moduleAbspath()
CMakeFiles/arbo.dir/src/core/args.cpp.o:0000000000000000 W krux::inlineHelper()
CMakeFiles/arbo.dir/src/arbo/tree/proxy.cpp.o:0000000000000000 W krux::inlineHelper()
CMakeFiles/sax.dir/src/core/args.cpp.o:                 U krux::saxOnly()
CMakeFiles/sax.dir/src/sax/sax.cpp.o:0000000000000000 T krux::saxOnly()
CMakeFiles/trovil.dir/src/trovil/trovil.cpp.o:                 U krux::arboModule()
CMakeFiles/arbo.dir/src/arbo/tree/element.cpp.o:                 U krux::newIterator(KruxElement*, _object*, bool)
CMakeFiles/arbo.dir/src/arbo/iterate/iterators.cpp.o:0000000000000040 T krux::newIterator(KruxElement*, _object*, bool)
"""


def test_link_inversions_found_in_nm_output(checker):
    assert checker.link_inversions_in(NM_LINES) == [
        ("src/arbo/tree/tagmatch.cpp", "src/arbo/module/arbo.cpp", "krux::arboModule()", "upward reference"),
        ("src/arbo/output/c14n.cpp", "src/arbo/query/xpath.cpp", "krux::compileXPath()", "sideways reference"),
        ("src/arbo/base/filenames.cpp", "src/arbo/module/arbo.cpp", "krux::moduleAbspath()", "upward reference"),
        ("src/core/args.cpp", "src/arbo/base/startup.cpp", "krux::keepGlobal()", "core references nothing above it"),
        ("src/core/args.cpp", "src/sax/sax.cpp", "krux::saxOnly()", "sibling modules see only core and include/krux"),
        ("src/arbo/tree/element.cpp", "src/arbo/iterate/iterators.cpp", "krux::newIterator(KruxElement*, _object*, bool)",
         "upward reference"),
    ]
