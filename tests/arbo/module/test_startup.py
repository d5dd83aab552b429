import importlib
import subprocess
import sys

import pytest

import krux.arbo as arbo
from conftest import child_env, package_version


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
                            env=child_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == package_version()


def test_module_declares_the_gil():
    if not hasattr(sys, "_is_gil_enabled"):
        pytest.skip("no free-threading support in this interpreter")
    assert sys._is_gil_enabled()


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
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["failed: True", "retried: " + package_version()]


def test_executing_another_module_object_is_refused():
    import ctypes
    import types
    api = ctypes.pythonapi
    api.PyModule_GetDef.argtypes, api.PyModule_GetDef.restype = [ctypes.py_object], ctypes.c_void_p
    api.PyModule_ExecDef.argtypes, api.PyModule_ExecDef.restype = [ctypes.py_object, ctypes.c_void_p], ctypes.c_int
    definition = api.PyModule_GetDef(arbo)
    assert api.PyModule_ExecDef(arbo, definition) == 0  # the initialised module itself: nothing runs again
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(types.ModuleType("krux.arbo"), definition)
    assert str(info.value) == "Module 'arbo' has already been imported. Re-initialisation is not supported."
    assert sys.modules["krux.arbo"] is arbo and arbo.fromstring("<a/>").tag == "a"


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


# ---- the names the module body leaves behind ---------------------------------------------------------------

ALL_NAMES = [
    "AttributeBasedElementClassLookup", "C14NError", "C14NWriterTarget", "CDATA", "Comment", "CommentBase",
    "CustomElementClassLookup", "DEBUG", "DTD", "DTDError", "DTDParseError", "DTDValidateError", "DocumentInvalid",
    "ETCompatXMLParser", "ETXPath", "Element", "ElementBase", "ElementClassLookup", "ElementDefaultClassLookup",
    "ElementNamespaceClassLookup", "ElementTree", "Entity", "EntityBase", "Error", "ErrorDomains", "ErrorLevels",
    "ErrorTypes", "Extension", "FallbackElementClassLookup", "FunctionNamespace", "HTML", "HTMLParser",
    "ICONV_COMPILED_VERSION", "LIBXML_COMPILED_VERSION", "LIBXML_VERSION", "LIBXML_FEATURES",
    "LIBXSLT_COMPILED_VERSION", "LIBXSLT_VERSION", "KRUX_VERSION", "KruxError", "KruxRegistryError",
    "KruxSyntaxError", "NamespaceRegistryError", "PI", "PIBase", "ParseError", "ParserBasedElementClassLookup",
    "ParserError", "ProcessingInstruction", "PyErrorLog", "PythonElementClassLookup", "QName", "RelaxNG",
    "RelaxNGError", "RelaxNGErrorTypes", "RelaxNGParseError", "RelaxNGValidateError", "Resolver", "Schematron",
    "SchematronError", "SchematronParseError", "SchematronValidateError", "SerialisationError", "SubElement",
    "TreeBuilder", "XInclude", "XIncludeError", "XML", "XMLDTDID", "XMLID", "XMLParser", "XMLSchema",
    "XMLSchemaError", "XMLSchemaParseError", "XMLSchemaValidateError", "XMLSyntaxError", "XMLTreeBuilder", "XPath",
    "XPathDocumentEvaluator", "XPathError", "XPathEvalError", "XPathEvaluator", "XPathFunctionError",
    "XPathResultError", "XPathSyntaxError", "XSLT", "XSLTAccessControl", "XSLTApplyError", "XSLTError",
    "XSLTExtension", "XSLTExtensionError", "XSLTParseError", "XSLTSaveError", "canonicalize", "cleanup_namespaces",
    "clear_error_log", "dump", "fromstring", "fromstringlist", "get_default_parser", "iselement", "iterparse",
    "iterwalk", "parse", "parseid", "register_namespace", "set_default_parser", "set_element_class_lookup",
    "strip_attributes", "strip_elements", "strip_tags", "tostring", "tostringlist", "tounicode",
    "use_global_python_log",
]

# Module attributes that the body defines, in the order in which it defines them.
BODY_ORDER = [
    "__docformat__", "__all__", "DEBUG", "register_namespace", "KruxSyntaxError",
    "LIBXML_VERSION", "LIBXML_COMPILED_VERSION", "KRUX_VERSION", "__version__", "ICONV_COMPILED_VERSION",
    "LIBXML_COMPILED_FEATURES", "LIBXML_FEATURES",
    "clear_error_log", "use_global_python_log", "ErrorLevels", "ErrorDomains", "ErrorTypes", "RelaxNGErrorTypes",
    "Element", "Comment", "ProcessingInstruction", "PI", "Entity", "SubElement", "ElementTree",
    "HTML", "XML", "fromstring", "fromstringlist", "iselement", "indent", "dump", "tostring", "tostringlist",
    "tounicode", "parse", "adopt_external_document",
    "set_element_class_lookup", "FunctionNamespace", "ParseError", "XMLSyntaxError", "_pyucs4_encoding_name",
    "XMLTreeBuilder", "set_default_parser", "get_default_parser", "XMLSyntaxAssertionError",
    "_TargetParserResult", "canonicalize", "XMLID", "XMLDTDID", "parseid", "cleanup_namespaces",
    "strip_attributes", "strip_elements", "strip_tags", "Extension", "XPathSyntaxError", "XPathEvaluator",
    "XSLTSaveError", "LIBXSLT_COMPILED_VERSION", "LIBXSLT_VERSION", "memory_debugger",
]

# Classes that start-up readies without publishing them.
UNPUBLISHED = [
    "_TempStore", "_ExceptionContext", "_ErrorLogContext", "__ContentOnlyElement", "_AttribIterator",
    "_MultiTagMatcher", "_ReadOnlyProxy", "_ReadOnlyPIProxy", "_ReadOnlyEntityProxy", "_ReadOnlyElementProxy",
    "_OpaqueNodeWrapper", "_OpaqueDocumentWrapper", "_ModifyContentOnlyProxy", "_ModifyContentOnlyPIProxy",
    "_ModifyContentOnlyEntityProxy", "_AppendOnlyElementProxy", "_NamespaceRegistry", "_ClassNamespaceRegistry",
    "_FunctionNamespaceRegistry", "_XPathFunctionNamespaceRegistry", "_InputDocument", "_ResolverRegistry",
    "_ResolverContext", "_ParserDictionaryContext", "_FileReaderContext", "_ParserContext", "_BaseParser",
    "_SaxParserContext", "_ParseEventsIterator", "_PythonSaxParserTarget", "_TargetParserContext",
    "_FilelikeWriter", "_IncrementalFileWriter", "_AsyncDataWriter", "_AsyncIncrementalFileWriter",
    "_AsyncFileWriterElement", "_FileWriterElement", "_MethodChanger", "_ExsltRegExp", "_BaseContext",
    "_XPathContext", "_XSLTResolverContext", "_XSLTContext", "_XSLTQuotedStringParam", "_DTDElementContentDecl",
    "_DTDAttributeDecl", "_DTDElementDecl", "_DTDEntityDecl", "_ParserSchemaValidationContext", "_MemDebug",
]


def test_all_lists_the_public_names_in_order():
    assert arbo.__all__ == ALL_NAMES
    assert [name for name in ALL_NAMES if not hasattr(arbo, name)] == []
    for name in ("LIBXML_COMPILED_FEATURES", "adopt_external_document", "indent", "memory_debugger"):
        assert hasattr(arbo, name) and name not in arbo.__all__


def test_body_defines_its_names_in_order():
    names = list(vars(arbo))
    assert [name for name in names if name in BODY_ORDER] == BODY_ORDER


@pytest.mark.parametrize("name", ["ABC", "Generic", "TypeVar", "T", "_ImmutableMapping"])
def test_helper_names_are_gone_after_import(name):
    assert not hasattr(arbo, name)


def test_what_the_removed_names_made_still_works():
    mapping = arbo.Comment("c").attrib
    assert type(mapping).__name__ == "_ImmutableMapping" and type(mapping).__module__ == "krux.arbo"
    assert len(mapping) == 0 and list(mapping) == [] and "a" not in mapping
    with pytest.raises(KeyError):
        mapping["a"] = "1"
    assert arbo.ElementTree[int] is not None and arbo.ElementTree.__parameters__
    assert isinstance(arbo.Element("a"), arbo.Element) and arbo.Element not in type(arbo.Element("a")).__mro__
    tree = arbo.ElementTree(arbo.Element("a"))
    assert isinstance(tree, arbo.ElementTree) and arbo.ElementTree not in type(tree).__mro__


def test_second_names_and_published_private_classes():
    assert arbo.PI is arbo.ProcessingInstruction
    assert arbo.XMLTreeBuilder is arbo.ETCompatXMLParser
    for name in ("_Document", "_Element", "_ElementTree", "_Attrib", "_ElementTagMatcher", "_SaxParserTarget"):
        assert isinstance(getattr(arbo, name), type), name


def test_readied_classes_are_published_or_not_as_listed():
    classes = _all_classes()
    assert [name for name in UNPUBLISHED if name not in classes] == []
    assert [name for name in UNPUBLISHED if hasattr(arbo, name)] == []
    static = [cls for cls in classes.values() if not cls.__flags__ & (1 << 9)]  # not heap types
    published = [cls for cls in static if getattr(arbo, cls.__name__, None) is cls]
    assert len(published) == 99


def _all_classes():
    found, stack = {}, [object]
    while stack:
        for sub in type.__subclasses__(stack.pop()):
            if sub.__module__ == "krux.arbo":
                found.setdefault(sub.__name__, sub)
            stack.append(sub)
    return found


def test_reimport_keeps_the_defaults():
    parser, lookup_result = arbo.get_default_parser(), type(arbo.fromstring("<a/>"))
    del sys.modules["krux.arbo"]
    try:
        again = importlib.import_module("krux.arbo")
        assert again is arbo and arbo.get_default_parser() is parser
        assert type(arbo.fromstring("<a/>")) is lookup_result
    finally:
        sys.modules["krux.arbo"] = arbo


def test_generic_libxml2_messages_are_silent():
    # libxml2's generic error channel reports some failures outside any parse; nothing reaches stderr.
    code = (
        "import ctypes, ctypes.util, krux.arbo\n"
        "lib = ctypes.CDLL(ctypes.util.find_library('xml2'))\n"
        "lib.__xmlGenericError.restype = ctypes.POINTER(ctypes.c_void_p)\n"
        "lib.__xmlGenericErrorContext.restype = ctypes.POINTER(ctypes.c_void_p)\n"
        "handler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)(lib.__xmlGenericError()[0])\n"
        "handler(lib.__xmlGenericErrorContext()[0], b'generic message\\n')\n"
        "print(len(krux.arbo.fromstring('<a/>').getroottree().docinfo.URL or ''))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env())
    assert result.returncode == 0, result.stderr
    assert result.stderr == "" and result.stdout == "0\n"


@pytest.mark.parametrize("body, outcome", [
    pytest.param("raise ImportError('no such thing')", "imported None", id="import-error"),
    pytest.param("raise RuntimeError('broken converter')", "RuntimeError: broken converter", id="other-error"),
    pytest.param("", "imported module", id="installed"),
])
def test_rnc2rng_import(tmp_path, body, outcome):
    (tmp_path / "rnc2rng.py").write_text(body + "\n")
    code = (
        "try:\n"
        "    import krux.arbo as a\n"
        "    print('imported', 'None' if a._rnc2rng is None else 'module')\n"
        "except Exception as e:\n"
        "    print('%s: %s' % (type(e).__name__, e))\n"
    )
    env = child_env()
    env["PYTHONPATH"] = str(tmp_path) + ":" + env["PYTHONPATH"]
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.stdout.strip() == outcome, result.stderr


# ---- failures and other interpreters ------------------------------------------------------------------------

INJECTION = """
import gc, os, sys
def attempt(request):
    os.environ["KRUX_TEST_FAIL_START_STEP"] = request
    try:
        import krux.arbo
    except BaseException as e:
        assert "krux.arbo" not in sys.modules and not hasattr(sys.modules["krux"], "arbo")
        return "%s: %s" % (type(e).__name__, e)
    return "imported"

first = attempt("0")
if first == "imported":
    print("no switch")
    sys.exit(0)
assert first == "MemoryError: out of memory", first
print(attempt("3,silent"))
steps = 1
while attempt(str(steps)) != "imported":   # each attempt runs again every step the last one ran
    steps += 1
    assert steps < 1000
    gc.collect()                           # module objects of failed attempts go now
print("steps", steps)
"""

SMOKE = """
import gc, io, tempfile
import krux.arbo as a
gc.collect()
assert a.__all__ and all(hasattr(a, name) for name in a.__all__)
with tempfile.NamedTemporaryFile("wb", suffix=".xml", delete=False) as f:
    f.write(b'<!DOCTYPE r [<!ENTITY e "v">]><r xmlns:p="urn:p"><p:x n="1">&e;</p:x><y/></r>')
tree = a.parse(f.name, a.XMLParser(load_dtd=True))
root = tree.getroot()
assert root.find("{urn:p}x").text == "v" and root.xpath("count(//y)") == 1.0
assert a.tostring(root) == b'<r xmlns:p="urn:p"><p:x n="1">v</p:x><y/></r>'
try:
    a.fromstring("<broken")
except a.XMLSyntaxError as e:
    assert isinstance(e, a.ParseError) and isinstance(e, a.KruxSyntaxError) and e.error_log
assert [ev for ev, _ in a.iterparse(io.BytesIO(b"<r><x/></r>"))] == ["end", "end"]
assert a.XMLSchema(a.XML(b'<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">'
                         b'<xs:element name="r"/></xs:schema>')).validate(a.XML(b"<r/>"))
class Custom(a.ElementBase):
    pass
lookup = a.ElementDefaultClassLookup(element=Custom)
assert type(a.fromstring("<c/>")) is a._Element
parser = a.XMLParser()
parser.set_element_class_lookup(lookup)
assert type(a.fromstring("<c/>", parser)) is Custom
assert a.memory_debugger.dict_size() > 0
from krux import rovevarir, sax, builder
from krux.html import diff
assert rovevarir.fromstring("<r><n>5</n></r>").n + 1 == 6
assert a.tostring(builder.E.r(builder.E.x("t"))) == b"<r><x>t</x></r>"
assert "<ins>" in diff.htmldiff("<p>a</p>", "<p>a b</p>")
print("works")
"""


def test_a_failure_at_any_step_fails_the_import_cleanly_and_a_later_import_starts_afresh():
    result = subprocess.run([sys.executable, "-c", INJECTION + SMOKE], capture_output=True, text=True,
                            env=child_env())
    assert result.returncode == 0, result.stderr[-3000:]
    if result.stdout.startswith("no switch"):
        pytest.skip("this build has no start-up failure switch (test builds only)")
    lines = result.stdout.splitlines()
    assert lines[0] == "ImportError: init krux.arbo"  # a step that fails without saying why
    assert lines[1].startswith("steps ") and int(lines[1].split()[1]) > 80
    assert lines[2:] == ["works"]


SUBINTERPRETER = """
import sys, tempfile
import _testcapi
{first}
out = tempfile.NamedTemporaryFile("r", delete=False).name
code = '''
import sys
sys.path[:0] = %r
try:
    import krux.arbo
    result = "imported"
except BaseException as e:
    result = "%%s: %%s" %% (type(e).__name__, e)
with open(%r, "w") as f:
    f.write(result)
''' % (sys.path, out)
assert _testcapi.run_in_subinterp(code) == 0
print(open(out).read())
"""


def test_a_second_interpreter_is_refused():
    pytest.importorskip("_testcapi")
    code = SUBINTERPRETER.format(first="import krux.arbo")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=child_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("ImportError: Interpreter change detected - this module can only be "
                                     "loaded into one interpreter per process.")
