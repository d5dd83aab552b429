import importlib
import subprocess
import sys

import pytest

import krux.arbo as arbo


def test_reimport_returns_the_same_module():
    del sys.modules["krux.arbo"]
    try:
        again = importlib.import_module("krux.arbo")
        assert again is arbo
    finally:
        sys.modules["krux.arbo"] = arbo


def test_module_identity_and_docstring():
    assert arbo.__name__ == "krux.arbo"
    assert arbo.__doc__ == "\nThe ``krux.arbo`` module implements the extended ElementTree API for XML.\n"
    assert arbo.__docformat__ == "restructuredtext en"
    assert arbo.DEBUG == 1


def test_all_lists_only_defined_names():
    assert arbo.__all__
    for name in arbo.__all__:
        assert hasattr(arbo, name), name
    namespace = {}
    exec("from krux.arbo import *", namespace)
    assert "LIBXML_VERSION" in namespace


def _internal_class(name):
    for cls in object.__subclasses__():
        if cls.__module__ == "krux.arbo" and cls.__name__ == name:
            return cls
    raise LookupError(name)


@pytest.mark.parametrize("name", ["_ExceptionContext", "_TempStore"])
def test_internal_classes_publish_their_operation_tables(name):
    cls = _internal_class(name)
    assert not hasattr(arbo, name)
    table = cls.__dict__["__vtable__"]
    assert type(table).__name__ == "PyCapsule"


def test_temp_store_is_final_and_takes_no_arguments():
    store_class = _internal_class("_TempStore")
    with pytest.raises(TypeError):
        type("Sub", (store_class,), {})
    with pytest.raises(TypeError):
        store_class(1)
    with pytest.raises(TypeError):
        store_class(x=1)


def test_exception_context_is_subclassable():
    context_class = _internal_class("_ExceptionContext")
    sub = type("Sub", (context_class,), {})
    assert isinstance(sub(), context_class)


def test_optimised_interpreter_imports(tmp_path):
    # The assertion switch comes from __debug__; -O must not break start-up.
    code = "import krux.arbo as a; print(a.__version__)"
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                            env=_child_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "6.1.3"


def test_module_declares_the_gil():
    if not hasattr(sys, "_is_gil_enabled"):
        pytest.skip("no free-threading support in this interpreter")
    assert sys._is_gil_enabled()


def _child_env():
    import os
    env = dict(os.environ)
    env["PYTHONPATH"] = ":".join(p for p in sys.path if p)
    return env


def test_failed_start_up_is_forgotten_and_can_be_retried():
    # The path module is imported at start-up; its absence fails the import cleanly, and a later
    # import, with it back, starts from scratch.
    code = (
        "import sys\n"
        "sys.modules['krux._trovil'] = None\n"
        "try:\n"
        "    import krux.arbo\n"
        "except ImportError as e:\n"
        "    print('failed:', isinstance(e, ImportError))\n"
        "del sys.modules['krux._trovil']\n"
        "sys.modules.pop('krux.arbo', None)\n"
        "import krux.arbo\n"
        "print('retried:', krux.arbo.__version__)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=_child_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["failed: True", "retried: 6.1.3"]


@pytest.mark.parametrize("symbol, name", [
    pytest.param("KruxDocumentType", "_Document", id="document"),
    pytest.param("KruxElementType", "_Element", id="element"),
    pytest.param("KruxElementTreeType", "_ElementTree", id="tree"),
    pytest.param("KruxElementTagMatcherType", "_ElementTagMatcher", id="tag-matcher"),
    pytest.param("KruxElementIteratorType", "_ElementIterator", id="iterator"),
])
def test_exported_type_objects_are_the_published_classes(symbol, name):
    import ctypes
    library = ctypes.CDLL(arbo.__file__)
    assert ctypes.addressof(ctypes.c_char.in_dll(library, symbol)) == id(getattr(arbo, name))


def test_internal_symbols_stay_hidden():
    import ctypes
    library = ctypes.CDLL(arbo.__file__)
    for symbol in ("KruxExceptionContextType", "_ZN4krux10keepGlobalEPP7_objectS1_"):
        with pytest.raises(ValueError):
            ctypes.c_char.in_dll(library, symbol)
