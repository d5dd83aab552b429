"""tools/fuzz/known.py tells libxml2's own crashes from krux's by the native stack the test module prints: the
outcome depends on the frames' object files, never on the folders the clone or the build lives in."""
import pytest

from conftest import tool_module

KNOWN = tool_module("fuzz/known.py")

HEAD = "ended by a signal in native code\n"
LIBC = "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0)[0x7f0c9e05bfd0]"
LIBXML2 = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlXIncludeProcessNode+0x27)[0x7f0c9d8e11a1]"
PYTHON = "/usr/bin/python3(_PyEval_EvalFrameDefault+0x5b2)[0x55d1c0b3a5f2]"
# XInclude writes through the list it could not allocate: the crash, then the failed allocation
INCLUDE_FAULT = "fault: write at 0x0"
INCLUDE_CRASH = "/lib/x86_64-linux-gnu/libxml2.so.2(+0xbe2a1)[0x7f0c9d8e12a1]"
INCLUDE_FAILED = "/lib/x86_64-linux-gnu/libxml2.so.2(+0xbe246)[0x7f0c9d8e1246]"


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
    pytest.param(["test module", LIBC, INCLUDE_CRASH, LIBXML2, "krux", PYTHON], "xmlXIncludeProcessNode",
                 id="libxml2-below-krux"),
    pytest.param(["test module", LIBC, "krux", INCLUDE_CRASH, LIBXML2, PYTHON], None, id="krux-innermost"),
    pytest.param(["test module", LIBC, "krux diff", INCLUDE_CRASH, LIBXML2, PYTHON], None,
                 id="krux-subpackage-innermost"),
    pytest.param(["test module", LIBC, PYTHON], None, id="no-libxml2"),
])
def test_crash_site_does_not_depend_on_the_clone_path(root, stack, site):
    frames = _frames(root)
    failed = ["the first failed allocation:", "test module", INCLUDE_FAILED, LIBXML2, "krux", PYTHON]
    trace = HEAD + "".join(frames.get(line, line) + "\n" for line in [INCLUDE_FAULT] + stack + failed)
    assert KNOWN.libxml2_crash_site(trace) == site


FREE = "/lib/x86_64-linux-gnu/libc.so.6(__libc_free+0x1a)[0x7f3bd6f13f0a]"
FREE_VALID_CTXT = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlSchemaFreeValidCtxt+%s)[0x7f3bd5f8d3fb]"
KRUX = "/build/krux/arbo.cpython-311-x86_64-linux-gnu.so(+0xfa56b)[0x7f3bd3b9c56b]"
FREE_INPUT = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlFreeInputStream+0x66)[0x7f5c82332316]"
CTXT_RESET = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlCtxtReset+%s)[0x7f5c82353f28]"
SKIP_BLANKS = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlSkipBlankChars+0xc3)[0x7f506949d123]"
XML_DECL = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlParseXMLDecl+0x302)[0x7f50694a8ac2]"
PARSE_DOCUMENT = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlParseDocument+0x476)[0x7f50694acab6]"
FAILED = "the first failed allocation:"
TEST_MODULE = "/build/testing/_kruxtest.cpython-311-x86_64-linux-gnu.so(+0x219fc)[0x7fe62fbbb9fc]"
INPUT_GROW = ["/lib/x86_64-linux-gnu/libxml2.so.2(xmlBufGrow+0xbe)[0x7ff8c152586e]",
              "/lib/x86_64-linux-gnu/libxml2.so.2(xmlParserInputBufferGrow+0x4e)[0x7ff8c14c7ece]",
              "/lib/x86_64-linux-gnu/libxml2.so.2(xmlParserInputGrow+0x70)[0x7ff8c148d420]",
              "/lib/x86_64-linux-gnu/libxml2.so.2(+0x3efd0)[0x7ff8c1492fd0]"]
NEW_DOC = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlNewDoc+0x25)[0x7ff14f2b5265]"
STATIC = "/lib/x86_64-linux-gnu/libxml2.so.2(+%s)[0x7f2e9301e1e0]"
RELAXNG_PARSE = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlRelaxNGParse+0x104)[0x7f4b7d982144]"
# AddressSanitizer's report of a free (abort_on_error): the abort, then the sanitizer's unnamed frames
SANITIZER_ABORT = ["/lib/x86_64-linux-gnu/libc.so.6(abort+0xd3)[0x7f4b7f644472]",
                   "/usr/lib/gcc/x86_64-linux-gnu/12/libasan.so(+0xd650f)[0x7f4b800d650f]",
                   "/usr/lib/gcc/x86_64-linux-gnu/12/libasan.so(+0xb767f)[0x7f4b800b767f]"]
FREE_DOC = ["/lib/x86_64-linux-gnu/libxml2.so.2(xmlFreeNodeList+0x158)[0x7f4b7d8b7748]",
            "/lib/x86_64-linux-gnu/libxml2.so.2(xmlFreeDoc+0xb4)[0x7f4b7d8b7414]",
            "/lib/x86_64-linux-gnu/libxml2.so.2(xmlRelaxNGParse+0x3b5)[0x7f4b7d9823f5]"]
FREE_XPATH = [STATIC % "0x9ecb4", "/lib/x86_64-linux-gnu/libxml2.so.2(xmlXPathFreeContext+0x2a)[0x7fa21c50174a]",
              "/lib/x86_64-linux-gnu/libxslt.so.1(xsltFreeTransformContext+0x35)[0x7fa21d7a4475]"]
CONCAT = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlXPathConcatFunction+0x17f)[0x7f8138fa1e4f]"
COMPILED_EVAL = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlXPathCompiledEval+0x26)[0x7f9cad9da636]"
XSLT_STATIC = "/lib/x86_64-linux-gnu/libxslt.so.1(+%s)[0x7fe792aab70c]"
XSLT_PROCESS = "/lib/x86_64-linux-gnu/libxslt.so.1(xsltParseStylesheetProcess+0xa6f)[0x7fe792aaea8f]"
ADD_KEY = "/lib/x86_64-linux-gnu/libxslt.so.1(xsltAddKey+0x73)[0x7fe792abbfb3]"
RELAXNG_VALIDATE = "/lib/x86_64-linux-gnu/libxml2.so.2(xmlRelaxNGValidateDoc+0x78)[0x7f4b7d982078]"
XSLT_EVAL_STRING = "/lib/x86_64-linux-gnu/libxslt.so.1(xsltEvalXPathStringNs+0xf8)[0x7fe792aab0f8]"
ATTR_INFO_FAILED = [FAILED, TEST_MODULE, STATIC % "0xe1ae7",
                    "/lib/x86_64-linux-gnu/libxml2.so.2(+0x108860)[0x7f3bd5f8e860]", KRUX]
# what the test module's handler writes for a memory fault, and its own frame (and the sanitizer's above it)
READ = "fault: read at %s"
WRITE = "fault: write at %s"
HANDLER = "/build/testing/_kruxtest.cpython-311-x86_64-linux-gnu.so(+0x52c3)[0x7fc8f17fb2c3]"
SANITIZER = "/usr/lib/gcc/x86_64-linux-gnu/12/libasan.so(+0x51f31)[0x7fb590c51f31]"


@pytest.mark.parametrize("stack, site", [
    # libxml2's own: it frees the attribute info it could not allocate (an uninitialised entry)
    # (where the validator could not allocate an attribute's record, whose count it had raised)
    pytest.param([LIBC, FREE, FREE_VALID_CTXT % "0x15b", KRUX] + ATTR_INFO_FAILED, "xmlSchemaFreeValidCtxt",
                 id="its-own-fault"),
    # the same under AddressSanitizer, whose free is an unnamed frame of its own library
    pytest.param([LIBC, "/usr/lib/gcc/x86_64-linux-gnu/12/libasan.so(+0x288b5)[0x7fafc78288b5]",
                  "/usr/lib/gcc/x86_64-linux-gnu/12/libasan.so(+0xb767f)[0x7fafc78b767f]", FREE_VALID_CTXT % "0x15b",
                  KRUX] + ATTR_INFO_FAILED, "xmlSchemaFreeValidCtxt", id="its-own-fault-under-the-sanitizer"),
    # a context freed twice by krux lands in the same function, with no such failed allocation
    pytest.param([LIBC, "/usr/lib/gcc/x86_64-linux-gnu/12/libasan.so(+0xb767f)[0x7fafc78b767f]",
                  FREE_VALID_CTXT % "0x8d", KRUX], None, id="a-free-in-it-under-the-sanitizer"),
    pytest.param([LIBC, FREE, FREE_VALID_CTXT % "0x15b", KRUX], None, id="a-free-in-it"),
    pytest.param([LIBC, FREE, FREE_VALID_CTXT % "0x15b", KRUX, FAILED, TEST_MODULE, NEW_DOC, KRUX], None,
                 id="a-free-in-it-after-another-failed-allocation"),
    pytest.param([LIBC, "/lib/x86_64-linux-gnu/libc.so.6(+0x9a1b2)[0x7f3bd6f1a1b2]", FREE_VALID_CTXT % "0x15b",
                  KRUX] + ATTR_INFO_FAILED, None, id="another-call-at-that-place"),
    # a static function of libxml2 reads the array of records it could not allocate
    pytest.param([READ % "0x0", LIBC, "/lib/x86_64-linux-gnu/libxml2.so.2(+0xde587)[0x7fbc6871a587]",
                  "/lib/x86_64-linux-gnu/libxml2.so.2(+0x107af9)[0x7fbc68743af9]", KRUX, FAILED, TEST_MODULE,
                  STATIC % "0xe03b7", KRUX], "xmlSchemaClearAttrInfos", id="static-function-at-its-fault"),
    pytest.param([READ % "0x0", LIBC, "/lib/x86_64-linux-gnu/libxml2.so.2(+0xde58b)[0x7fbc6871a58b]", KRUX], None,
                 id="static-function-without-the-failed-allocation"),
    # RELAX NG validation reads or writes through the state it could not allocate ...
    pytest.param([READ % "0x8", LIBC, STATIC % "0x128a8c", RELAXNG_VALIDATE, KRUX, FAILED, TEST_MODULE,
                  STATIC % "0x12001e", STATIC % "0x128a7b", RELAXNG_VALIDATE, KRUX], "xmlRelaxNGValidateDoc",
                 id="relaxng-state"),
    pytest.param([WRITE % "0x8", LIBC, STATIC % "0x1271e0", RELAXNG_VALIDATE, KRUX, FAILED, TEST_MODULE,
                  STATIC % "0x11f748", STATIC % "0x127b72", RELAXNG_VALIDATE, KRUX], "xmlRelaxNGValidateDoc",
                 id="relaxng-state-list"),
    # ... not a write where the state it could not allocate is only read
    pytest.param([WRITE % "0x8", LIBC, STATIC % "0x128a8c", RELAXNG_VALIDATE, KRUX, FAILED, TEST_MODULE,
                  STATIC % "0x12001e", STATIC % "0x128a7b", RELAXNG_VALIDATE, KRUX], None, id="relaxng-state-written"),
    pytest.param([READ % "0x8", LIBC, STATIC % "0x128a8c", KRUX, FAILED, TEST_MODULE,
                  STATIC % "0x12001e", STATIC % "0x128a7b", RELAXNG_VALIDATE, KRUX], None,
                 id="relaxng-state-outside-the-validation"),
    # libxslt reads the string xmlXPathConvertString could not make
    pytest.param([READ % "0x0", LIBC, XSLT_EVAL_STRING, KRUX, FAILED, TEST_MODULE,
                  "/lib/x86_64-linux-gnu/libxml2.so.2(xmlXPathConvertString+0x58)[0x7f8138fa1e58]", XSLT_EVAL_STRING,
                  KRUX], "xsltEvalXPathStringNs", id="string-not-made"),
    pytest.param([READ % "0x7f8138fa1000", LIBC, XSLT_EVAL_STRING, KRUX, FAILED, TEST_MODULE,
                  "/lib/x86_64-linux-gnu/libxml2.so.2(xmlXPathConvertString+0x58)[0x7f8138fa1e58]", XSLT_EVAL_STRING,
                  KRUX], None, id="string-not-made-then-a-read-far-from-0"),
    # the input of a parameter entity that libxml2 freed and left on the stack: krux takes it off before the reset,
    # and one freed again there is krux's fault
    pytest.param([LIBC, "/lib/x86_64-linux-gnu/libxml2.so.2(xmlFreeParserInputBuffer+0x9)[0x7f5c8236a7c9]",
                  FREE_INPUT, CTXT_RESET % "0x58", KRUX], None, id="entity-input-freed-twice"),
    pytest.param([LIBC, FREE, FREE_INPUT, CTXT_RESET % "0x58", KRUX], None,
                 id="entity-input-freed-twice-without-the-sanitizer"),
    pytest.param([LIBC, FREE, CTXT_RESET % "0x8a", KRUX], None, id="another-free-in-the-reset"),
    # with no failed allocation whose leftovers libxml2 reads on from, a crash there is krux's until shown otherwise
    pytest.param([READ % "0x0", LIBC, "/lib/x86_64-linux-gnu/libxml2.so.2(xmlParseXMLDecl+0x3c1)[0x7f0c9d8e11a1]", KRUX],
                 None, id="xml-declaration"),
    # libxml2 reads near address 0 from the input whose buffer it could not grow (the blanks after a declaration)
    pytest.param([READ % "0x0", HANDLER, LIBC, SKIP_BLANKS, XML_DECL, PARSE_DOCUMENT, KRUX, FAILED, TEST_MODULE] +
                 INPUT_GROW + [XML_DECL, PARSE_DOCUMENT, KRUX], "xmlParserInputGrow", id="input-after-its-growth-failed"),
    pytest.param([READ % "0x12f", SANITIZER, HANDLER, LIBC, SKIP_BLANKS, XML_DECL, PARSE_DOCUMENT, KRUX, FAILED,
                  TEST_MODULE] + INPUT_GROW + [XML_DECL, PARSE_DOCUMENT, KRUX], "xmlParserInputGrow",
                 id="input-after-its-growth-failed-under-the-sanitizer"),
    # ... and nothing else it does after that failure: a write, a read far from 0, a free, a fault in krux
    pytest.param([WRITE % "0x0", LIBC, SKIP_BLANKS, XML_DECL, PARSE_DOCUMENT, KRUX, FAILED, TEST_MODULE] + INPUT_GROW +
                 [XML_DECL, PARSE_DOCUMENT, KRUX], None, id="a-write-after-the-growth-failed"),
    pytest.param([READ % "0x7f0c9d8e1000", LIBC, SKIP_BLANKS, XML_DECL, PARSE_DOCUMENT, KRUX, FAILED, TEST_MODULE] +
                 INPUT_GROW + [XML_DECL, PARSE_DOCUMENT, KRUX], None, id="a-read-far-from-0-after-the-growth-failed"),
    pytest.param([LIBC] + SANITIZER_ABORT + [FREE_INPUT, PARSE_DOCUMENT, KRUX, FAILED, TEST_MODULE] + INPUT_GROW +
                 [XML_DECL, PARSE_DOCUMENT, KRUX], None, id="a-free-after-the-growth-failed"),
    pytest.param([READ % "0x0", LIBC, SKIP_BLANKS, XML_DECL, PARSE_DOCUMENT, KRUX], None, id="no-failed-allocation"),
    pytest.param([READ % "0x0", LIBC, SKIP_BLANKS, XML_DECL, PARSE_DOCUMENT, KRUX, FAILED, TEST_MODULE, NEW_DOC,
                  PARSE_DOCUMENT, KRUX], None, id="after-another-failed-allocation"),
    pytest.param([READ % "0x0", LIBC, KRUX, PARSE_DOCUMENT, FAILED, TEST_MODULE] + INPUT_GROW +
                 [XML_DECL, PARSE_DOCUMENT, KRUX], None, id="in-krux-after-the-growth-failed"),
    pytest.param([READ % "0x0", LIBC, PYTHON, PARSE_DOCUMENT, KRUX, FAILED, TEST_MODULE] + INPUT_GROW +
                 [XML_DECL, PARSE_DOCUMENT, KRUX], None, id="in-other-code-after-the-growth-failed"),
    # libxml2 stores a RELAX NG pattern through the table it could not allocate (near address 0) ...
    pytest.param([WRITE % "0x8", LIBC, STATIC % "0x11f93a", STATIC % "0x12cb9c", RELAXNG_PARSE, KRUX, FAILED,
                  TEST_MODULE, STATIC % "0x11f8d6", STATIC % "0x12c1f9", RELAXNG_PARSE, KRUX], "xmlRelaxNGNewDefine",
                 id="pattern-table-not-allocated"),
    pytest.param([READ % "0x8", LIBC, STATIC % "0x11f93a", STATIC % "0x12cb9c", RELAXNG_PARSE, KRUX, FAILED,
                  TEST_MODULE, STATIC % "0x11f8d6", STATIC % "0x12c1f9", RELAXNG_PARSE, KRUX], None,
                 id="pattern-table-not-allocated-read"),
    # ... or past the end of the one it could not grow, over the heap, which the free of the schema's copy meets
    pytest.param([LIBC] + SANITIZER_ABORT + FREE_DOC + [KRUX, FAILED, TEST_MODULE, STATIC % "0x11f982",
                                                       STATIC % "0x12ac47", RELAXNG_PARSE, KRUX],
                 "xmlRelaxNGNewDefine", id="pattern-table-not-grown-overwritten-heap-under-the-sanitizer"),
    pytest.param(["==1==ERROR: AddressSanitizer: attempting free on address which was not malloc()-ed",
                  LIBC] + SANITIZER_ABORT + FREE_DOC + [KRUX, FAILED, TEST_MODULE, STATIC % "0x11f982",
                                                        STATIC % "0x12ac47", RELAXNG_PARSE, KRUX],
                 "xmlRelaxNGNewDefine", id="pattern-table-not-grown-with-the-sanitizer-report"),
    pytest.param([LIBC, "/lib/x86_64-linux-gnu/libc.so.6(abort+0xd3)[0x7f4b7f644472]", FREE] + FREE_DOC +
                 [KRUX, FAILED, TEST_MODULE, STATIC % "0x11f982", STATIC % "0x12ac47", RELAXNG_PARSE, KRUX],
                 "xmlRelaxNGNewDefine", id="pattern-table-not-grown-overwritten-heap"),
    pytest.param(["==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011",
                  LIBC] + SANITIZER_ABORT + FREE_DOC + [KRUX, FAILED, TEST_MODULE, STATIC % "0x11f982",
                                                        STATIC % "0x12ac47", RELAXNG_PARSE, KRUX],
                 None, id="pattern-table-not-grown-another-report"),
    pytest.param([WRITE % "0x8", LIBC] + FREE_DOC + [KRUX, FAILED, TEST_MODULE, STATIC % "0x11f982",
                                                     STATIC % "0x12ac47", RELAXNG_PARSE, KRUX],
                 None, id="pattern-table-not-grown-no-free"),
    pytest.param([LIBC] + SANITIZER_ABORT + FREE_DOC[:2] + [KRUX, FAILED, TEST_MODULE, STATIC % "0x11f982",
                                                           STATIC % "0x12ac47", RELAXNG_PARSE, KRUX],
                 None, id="pattern-table-not-grown-free-of-another-document"),
    # the pattern itself not allocated leaves nothing behind; a free krux's code makes is krux's
    pytest.param([LIBC] + SANITIZER_ABORT + FREE_DOC + [KRUX, FAILED, TEST_MODULE, STATIC % "0x11f8ef",
                                                       STATIC % "0x12ac47", RELAXNG_PARSE, KRUX],
                 None, id="pattern-not-allocated"),
    pytest.param([LIBC] + SANITIZER_ABORT + [KRUX, FAILED, TEST_MODULE, STATIC % "0x11f982", RELAXNG_PARSE, KRUX],
                 None, id="free-in-krux-after-the-pattern-table-not-grown"),
    # a call of that place further out is not the allocation that failed
    pytest.param([LIBC] + FREE_DOC + [KRUX, FAILED, TEST_MODULE, NEW_DOC, STATIC % "0x11f982", KRUX], None,
                 id="pattern-table-place-not-innermost"),
    # libxml2 reads the XPath objects libxslt's context cached up to a count it kept where the list could not grow
    pytest.param([READ % "0x0", LIBC] + FREE_XPATH + [KRUX, FAILED, TEST_MODULE, STATIC % "0xa098a",
                                                      STATIC % "0xa81ea", CONCAT, KRUX], "xmlPointerListAddSize",
                 id="cached-objects-not-grown"),
    pytest.param([READ % "0x0", LIBC] + FREE_XPATH[:1] + [KRUX, FAILED, TEST_MODULE, STATIC % "0xa098a",
                                                          STATIC % "0xa81ea", CONCAT, KRUX], None,
                 id="cached-objects-not-grown-elsewhere-than-freeing-the-context"),
    pytest.param([READ % "0x0", LIBC] + FREE_XPATH + [KRUX], None, id="cached-objects-without-a-failed-allocation"),
    # xmlXPathCompiledEval reads the evaluation context, or its stack of values, it could not allocate
    pytest.param([READ % "0x10", HANDLER, LIBC, STATIC % "0x2fea1", COMPILED_EVAL, KRUX, FAILED, TEST_MODULE,
                  STATIC % "0xb6562", COMPILED_EVAL, KRUX], "xmlXPathCompParserContext", id="evaluation-context"),
    pytest.param([READ % "0x10", HANDLER, LIBC, STATIC % "0xb660c", COMPILED_EVAL, "/lib/x86_64-linux-gnu/libxslt.so.1"
                  "(xsltValueOf+0xbb)[0x7f542ad2597b]", KRUX, FAILED, TEST_MODULE, STATIC % "0xb6526", COMPILED_EVAL,
                  KRUX], "xmlXPathCompParserContext", id="evaluation-context-in-a-transform"),
    pytest.param([READ % "0x10", HANDLER, LIBC, STATIC % "0x2fea1", COMPILED_EVAL, KRUX, FAILED, TEST_MODULE,
                  "/lib/x86_64-linux-gnu/libxml2.so.2(xmlStrdup+0x40)[0x7fc5f26e7db0]",
                  "/lib/x86_64-linux-gnu/libxml2.so.2(xmlHashAddEntry3+0x3f2)[0x7fc5f2687362]", KRUX], None,
                 id="evaluation-after-another-failed-allocation"),
    pytest.param([READ % "0x10", HANDLER, LIBC, STATIC % "0x2fea1", "/lib/x86_64-linux-gnu/libxml2.so.2"
                  "(xmlXPathFreeContext+0x38)[0x7f542ae21758]", KRUX, FAILED, TEST_MODULE, STATIC % "0xb6562",
                  COMPILED_EVAL, KRUX], None, id="evaluation-context-then-a-fault-elsewhere"),
    # libxslt stores a key's pattern into the key definition it could not allocate
    pytest.param([WRITE % "0x20", HANDLER, LIBC, XSLT_STATIC % "0xb70c", XSLT_PROCESS, KRUX, FAILED, TEST_MODULE,
                  ADD_KEY, XSLT_PROCESS, KRUX], "xsltAddKey", id="key-definition"),
    pytest.param([READ % "0x20", HANDLER, LIBC, XSLT_STATIC % "0xb70c", XSLT_PROCESS, KRUX, FAILED, TEST_MODULE,
                  ADD_KEY, XSLT_PROCESS, KRUX], None, id="key-definition-read"),
    pytest.param([WRITE % "0x20", HANDLER, LIBC, XSLT_STATIC % "0xb70c", XSLT_PROCESS, KRUX, FAILED, TEST_MODULE,
                  "/lib/x86_64-linux-gnu/libxml2.so.2(xmlStrdup+0x40)[0x7fc5f26e7db0]", ADD_KEY, XSLT_PROCESS, KRUX],
                 None, id="key-definition-made-its-copy-not"),
])
def test_libxml2s_own_crash_is_known_by_the_call_it_makes_or_the_allocation_that_failed(stack, site):
    # (a sanitizer's report, "==pid==ERROR: ...", comes before the test module's trace)
    trace = "".join(line + "\n" for line in stack if line.startswith("==")) + HEAD + "".join(
        line + "\n" for line in stack if not line.startswith("=="))
    assert KNOWN.libxml2_crash_site(trace) == site


@pytest.mark.parametrize("kind, detail", [
    pytest.param("hang", "threads sharing name dictionaries never finished", id="threads-hang"),
    pytest.param("crash", "worker exit status -11", id="crash"),
])
def test_a_finding_a_target_reports_is_not_libxml2s_out_of_memory_fault(kind, detail):
    # only the driver names that fault, by the crash site of a case run with an allocation failing
    assert KNOWN.classify("threads", kind, detail, set()) is None
