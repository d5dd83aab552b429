"""Known faults that are being fixed elsewhere: findings that match an entry here are counted and kept
as examples but do not fail a run (`run.py run --strict` fails on them too). Remove an entry once its
fault is fixed; the summary says how often each entry matched, so a stale one shows as 0.

The one list of fixed CI run exclusions (EXCLUDED_CASES) sits here as well, and what libxml2 itself does not
survive when memory runs out (the injection mode and the allocation failure tests pass over it)."""
import re


class Known:
    def __init__(self, ident, about, kinds, needs=(), targets=None, detail=None):
        self.ident = ident          # short name shown in summaries and finding directories
        self.about = about          # the fault, in a sentence
        self.kinds = set(kinds)     # finding kinds it explains
        self.needs = [set(alternative.split()) for alternative in needs]  # any one set of facts must hold
        self.targets = targets      # None: every target
        self.detail = detail        # a text (or tuple of texts) one of which the detail must hold, or None

    def matches(self, target, kind, detail, facts):
        if kind not in self.kinds or (self.targets and target not in self.targets):
            return False
        texts = (self.detail,) if isinstance(self.detail, str) else self.detail
        if texts and not any(t in (detail or "") for t in texts):
            return False
        return not self.needs or any(need <= facts for need in self.needs)



KNOWN = [
    # (the driver names it by the native stack of a crash or a hang its alarm ended, libxml2_crash_site: it matches
    # no finding a target reports, such as a hang of threads that never finished)
    Known("libxml2-out-of-memory", "libxml2 or libxslt itself crashes with what a failed allocation left it, in the "
          "way its entry says (LIBXML2_CRASHES_AFTER and LIBXML2_STATIC_CRASHES_AFTER below; the injection mode)", []),
    Known("libxml2-encoding-out-of-memory", "libxml2 makes no converter for an encoding it reaches through ICU "
          "when it cannot allocate one, and tells no one: the encoding reads as unknown (the injection mode)",
          ["injected-unexpected-exception", "injected-divergence"], detail="unknown encoding"),
    Known("html-entry-points", "HTML() and feed() build different trees from the same bytes",
          ["divergence"], targets=["parse-html"]),
    Known("html-start-tag-cut", "libxml2's HTML parser drops an element whose start tag has no '>' from its "
          "stack without an end event: parser targets and iterparse(html=True) see a start without an end, "
          "and TreeBuilder raises 'missing end tags' where HTML() builds the tree",
          ["mismatch", "divergence"], targets=["events-html"], needs=["html-start-tag-cut"]),
    Known("html-push-chunks", "the HTML push parser depends on where chunks end: fed byte by byte, "
          "<p>a<script>var x = \"<b>\";</script><i>x</i></p> keeps everything after the script inside it",
          ["divergence"], targets=["events-html"], detail="fed in pieces"),
    Known("html-push-chunks-attribute", "the same for an unclosed attribute value longer than a chunk: "
          "iterparse(html=True) in 1024-byte chunks places the elements after it elsewhere than HTML()",
          ["mismatch"], targets=["events-html"], detail="iterwalk over the parsed tree"),
    Known("etxpath-quote-in-uri", "ETXPath takes string literals out before it looks for {uri} names, so a "
          "namespace URI holding a quote is cut and the expression does not compile (the rewriting works so "
          "by design)", ["divergence"], targets=["xpath"],
          detail="raised XPathSyntaxError('Invalid expression'), XPath("),
    Known("xsd-validate-vs-parse", "a mutated XML Schema whose validate() refuses a document that parsing with "
          "the same schema accepts (libxml2's two validation paths; not analysed further)", ["divergence"],
          targets=["xmlschema"], detail="validation says False, parsing with the schema worked"),
    Known("edit-move-references-out-of-memory", "a move of elements that hold kept entity references into "
          "another document binds them there after it has moved them: memory running out then (a declaration "
          "copied in, a reference that gives way to its text) raises MemoryError with the move made (the "
          "injection mode)", ["injected-not-whole"], targets=["edit"], needs=["kept-references-moved"]),
    Known("edit-own-default-declaration", "after an editing sequence, an element in no namespace that carries "
          "a default namespace declaration of its own is written with it and reads back in that namespace "
          "(not analysed further)", ["mismatch"], targets=["edit"], detail="after:  ('{urn:default}"),
    Known("relaxng-file-utf32", "RelaxNG(file=name) lets libxml2 read the schema file itself, which takes a "
          "UTF-32LE byte order mark for UTF-16's and fails on UTF-32 without one; the same schema parsed by "
          "krux first compiles", ["divergence"], targets=["relaxng"], detail="from the file failed"),
    Known("blank-text-push-chunks", "remove_blank_text keeps or drops the blank content of an element depending "
          "on where chunks end (libxml2 looks at the bytes after the blanks, which a chunk may not hold yet): "
          "<r><a>\\n  </a></r> fed at once keeps it, fed byte by byte drops it", ["divergence"],
          targets=["events", "parse-xml"], needs=["remove-blank-text"],
          detail=("builds another tree when fed in pieces", "XML()/HTML() and feed() disagree")),
    Known("recover-push-invalid-utf8", "a recovering parse fed in pieces skips a byte that is not UTF-8 when it "
          "comes within the last three bytes fed so far (libxml2 takes it for a character cut by the chunk's end) "
          "and logs another error, where fed at once the decoder gives up on it and the parse fails",
          ["divergence"], targets=["events"], needs=["lenient non-utf8-input"],
          detail=("fed at once raised", "in pieces raised")),
    Known("blank-after-reference", "the parser's remove_blank_text (rovevarir's default, so also unpickling) "
          "drops white space that follows a character reference where the DTD allows elements only: "
          "<doc>/r&gt;\n  <item/></doc> reads as '/r>' (libxml2 judges each piece of text apart), while the "
          "pickled tree held '/r>\n  '", ["mismatch"], targets=["rovevarir"], needs=["pickle-with-dtd"],
          detail="pickled"),
    Known("html-nested-root", "libxml2's recovering HTML parser puts content after </html> into another html "
          "element inside the root, and reading that back it drops such nested <html> tags one level per round "
          "trip: <head></head></html>b</html>c writes as <html><head></head><html><body><p>b</p></body></html>"
          "<html><p>c</p></html></html> and settles only two rounds later", ["unstable"], targets=["parse-html"],
          needs=["nested-html origin:html"], detail="html output changes on every round trip"),
]

# Cases kept out of the fixed CI run by (seed, case index), with the fault each one shows.
# Use only for a crash whose fix someone else owns; the long runs still meet it.
EXCLUDED_CASES = {
}


def classify(target, kind, detail, facts):
    for entry in KNOWN:
        if entry.matches(target, kind, detail, facts):
            return entry.ident
    return None


# ---- libxml2's own failures when memory runs out (docs/out-of-memory.md) ---------------------------------------

class Fault:
    """The fault a failed allocation leaves libxml2 or libxslt to make, in code of its own (the innermost frame of the
    crash below the signal's own frames is theirs, no frame of krux's further in): a read or a write (access) near
    address 0 (below NEAR_ZERO, as the test module's crash handler reports it: "fault: read at 0x10"; a tuple of both
    where the leftovers are read or written, whichever comes first), or a free of memory it overwrote or never set
    ("free": the library's innermost frame called free, and the C library or the sanitizer ended the process there). within: a function of the library that the crash's stack holds too, below krux's frames."""

    def __init__(self, access, within=None):
        self.access = (access,) if isinstance(access, str) else tuple(access)  # the kinds, one or more
        self.within = within


# The pages below the lowest address a process may map (vm.mmap_min_addr): a NULL pointer's fields lie there.
NEAR_ZERO = 0x10000

# The functions whose failed allocation leaves what libxml2 or libxslt itself reads or writes on: a crash that is the
# entry's fault after the first failed allocation was made in one of these (named anywhere on its stack, below
# krux; the test module prints that stack after the crash's) is theirs. krux calls none of them.
# (xmlParserInputGrow: where the input's buffer could not grow, it leaves the input's start and end NULL and its place
# at its offset from them, which only xmlGROW checks, and only for an offset above 0: the parser reads from there)
LIBXML2_CRASHES_AFTER = {"xmlParserInputGrow": Fault("read")}

# The same by the place of the call that failed (the innermost frame of the library on the failed allocation's stack:
# (library, "function+offset", or "+offset" in a static function, unnamed in the stripped library's traces)), in
# Debian's libxml2 2.9.14+dfsg-1.3~deb12u6 and libxslt 1.1.35-1+deb12u4, with the name the fault is reported under.
# (xmlRelaxNGNewDefine, as a RELAX NG schema compiles, sets the room of its table of patterns before it allocates the
# table and doubles it before it grows the table: where that allocation failed, the next pattern is stored through
# NULL, or past the table's end over the heap, which the free of the schema's copy (xmlRelaxNGParse) meets;
# xmlPointerListAddSize, which keeps the XPath objects libxslt's transform context caches, leaves the list NULL and
# its count as it was where it could not grow it, and freeing the context (xmlXPathFreeContext) reads the list up to
# that count; xmlXPathCompParserContext, which xmlXPathCompiledEval calls to allocate an evaluation's own context
# and its stack of values, gives NULL where it could not, which xmlXPathCompiledEval reads;
# xsltAddKey stores a key's match pattern into the key definition it could not allocate;
# XInclude processing (xmlXIncludeProcessNode) copies what an include names into a list it could not allocate or
# grow, and reads the text node xmlNewText could not make for a text include;
# RELAX NG validation (xmlRelaxNGValidateDoc) reads, or writes, through the validation state or the state list it
# could not allocate;
# xmlSchemaCopyValue writes into the copy of a value it could not allocate, as XML Schema validation copies a default;
# libxslt reads the NULL xmlXPathConvertString gives when it could not allocate the string (xsltEvalXPathStringNs),
# and stores a global variable's value into the record it could not allocate (xsltEvalGlobalVariables);
# xmlSchemaGetFreshAttrInfo raises the count of an element's attribute records before it allocates the record (or
# the array of them): freeing the validator (xmlSchemaFreeValidCtxt) frees the uninitialised entry, and clearing the
# records (xmlSchemaClearAttrInfos, static) reads the array it could not make)
LIBXML2_STATIC_CRASHES_AFTER = {
    ("libxml2", "+0x11f8d6"): ("xmlRelaxNGNewDefine", Fault("write")),
    ("libxml2", "+0x11f982"): ("xmlRelaxNGNewDefine", Fault("free", within="xmlRelaxNGParse")),
    ("libxml2", "+0xa098a"): ("xmlPointerListAddSize", Fault("read", within="xmlXPathFreeContext")),
    ("libxml2", "+0xb6526"): ("xmlXPathCompParserContext", Fault("read", within="xmlXPathCompiledEval")),
    ("libxml2", "+0xb6562"): ("xmlXPathCompParserContext", Fault("read", within="xmlXPathCompiledEval")),
    ("libxslt", "xsltAddKey+0x73"): ("xsltAddKey", Fault("write")),
    ("libxml2", "+0xbe246"): ("xmlXIncludeProcessNode", Fault("write", within="xmlXIncludeProcessNode")),
    ("libxml2", "xmlNewText+0x17"): ("xmlXIncludeProcessNode", Fault("read", within="xmlXIncludeProcessNode")),
    ("libxml2", "+0x12001e"): ("xmlRelaxNGValidateDoc", Fault("read", within="xmlRelaxNGValidateDoc")),
    ("libxml2", "+0x11f748"): ("xmlRelaxNGValidateDoc", Fault(("read", "write"), within="xmlRelaxNGValidateDoc")),
    ("libxml2", "xmlSchemaCopyValue+0xce"): ("xmlSchemaCopyValue", Fault("write", within="xmlSchemaCopyValue")),
    ("libxml2", "xmlXPathConvertString+0x58"): ("xsltEvalXPathStringNs",
                                               Fault("read", within="xsltEvalXPathStringNs")),
    ("libxslt", "xsltEvalGlobalVariables+0x12e"): ("xsltEvalGlobalVariables",
                                                  Fault("write", within="xsltEvalGlobalVariables")),
    ("libxml2", "+0xe1ae7"): ("xmlSchemaFreeValidCtxt", Fault("free", within="xmlSchemaFreeValidCtxt")),
    ("libxml2", "+0xe03d6"): ("xmlSchemaFreeValidCtxt", Fault("free", within="xmlSchemaFreeValidCtxt")),
    ("libxml2", "+0xe1ac9"): ("xmlSchemaClearAttrInfos", Fault("read")),
    ("libxml2", "+0xe03b7"): ("xmlSchemaClearAttrInfos", Fault("read")),
}

# The libxml2 functions whose failed allocation it tells of to no one, leaving an answer that is not the
# operation's: its file reader ends the file there, and the building of a DTD content model calls the model not
# deterministic. Matched against the innermost named function of the first allocation that failed.
LIBXML2_QUIET_FAILURES = {"__libxml2_xzread", "xmlValidBuildContentModel"}

_ENDED = re.compile(r"^ended by a signal in native code$", re.M)
_LIBRARY_FRAME = re.compile(r"lib(?:xml2|xslt|exslt)\.so[^(]*\((\w*)")
# A frame of krux's own: its object file is one of the package's extension modules, a shared object right inside the
# package folder `krux` or in a subpackage of it (krux/arbo.cpython-311-x86_64-linux-gnu.so,
# krux/html/diff/__init__.cpython-311-x86_64-linux-gnu.so). Matched on the end of the object's path only, so that
# the folders above the build (a clone named krux, say) and the test modules beside the package (testing/) never
# count as krux's.
_FRAME_OBJECT = re.compile(r"^\s*([^\s(]+)\(")
_FRAME_SYMBOL = re.compile(r"\((\w+)\+0x[0-9a-f]+\)")
_PLACE = re.compile(r"(lib(?:xml2|xslt|exslt))\.so[^(]*\((\w*\+0x[0-9a-f]+)\)")
_SANITIZER_OBJECT = re.compile(r"(?:^|/)libasan\.so[\w.]*$")
_KRUX_OBJECT = re.compile(r"(?:^|/)krux/(?:html/(?:diff/)?)?\w+\.[\w.-]*\.so$")
# The frames a crash's stack shows above the code that faulted: the test module's handler, the C library's (its
# signal return, abort, free and the functions the library called), the sanitizers'.
_SIGNAL_OBJECT = re.compile(r"(?:^|/)(?:libc\.so[\w.]*|libasan\.so[\w.]*|libubsan\.so[\w.]*|_kruxtest\.[\w.-]*\.so)$")
_FAULT_LINE = re.compile(r"^fault: (read|write|access) at (0x[0-9a-f]+)$", re.M)
_SANITIZER_ERROR = re.compile(r"ERROR: AddressSanitizer: (attempting (?:double-)?free|bad-free)?")
# (under AddressSanitizer the free libxml2 calls is the sanitizer's, an unnamed frame of libasan)
SANITIZER_FREE = "free (AddressSanitizer)"
_FREES = {"__libc_free", "free", "cfree", SANITIZER_FREE}


def _krux_frame(line):
    """Whether a line of a native stack (backtrace_symbols_fd: `object(symbol+offset)[address]`) is krux's."""
    obj = _FRAME_OBJECT.match(line)
    return bool(obj and _KRUX_OBJECT.search(obj.group(1)))


def _failed_inside(stack):
    """(name, Fault) of the entry of LIBXML2_CRASHES_AFTER on the stack of a failed allocation that libxml2 or libxslt
    made below krux, or of the entry of LIBXML2_STATIC_CRASHES_AFTER whose call failed, or None."""
    innermost = True  # (the library's innermost frame is the call that failed)
    for line in stack.splitlines():
        if _krux_frame(line):
            return None
        frame = _LIBRARY_FRAME.search(line)
        if not frame:
            continue
        if frame.group(1) in LIBXML2_CRASHES_AFTER:
            return frame.group(1), LIBXML2_CRASHES_AFTER[frame.group(1)]
        place = _PLACE.search(line)
        if innermost and place and place.groups() in LIBXML2_STATIC_CRASHES_AFTER:
            return LIBXML2_STATIC_CRASHES_AFTER[place.groups()]
        innermost = False
    return None


def _made(fault, report, crash):
    """Whether the crash (its native stack, innermost first; report: what was written before the trace) is the
    library's fault `fault`."""
    called = None  # the function of the frame before the library's innermost one
    own = False    # a frame of the library's was met
    within = fault.within is None
    for line in crash.splitlines():
        obj = _FRAME_OBJECT.match(line)
        if not obj or _krux_frame(line):
            if obj:
                break
            continue
        frame = _LIBRARY_FRAME.search(line)
        if not own:
            if frame:
                own = True
            elif _SIGNAL_OBJECT.search(obj.group(1)):
                symbol = _FRAME_SYMBOL.search(line)
                called = (symbol.group(1) if symbol else
                          SANITIZER_FREE if _SANITIZER_OBJECT.search(obj.group(1)) else None)
                continue
            else:
                return False  # the innermost code below the signal's frames is another's
        if frame and frame.group(1) == fault.within:
            within = True
    if not own or not within:
        return False
    sanitizer = _SANITIZER_ERROR.search(report)
    if fault.access == ("free",):
        return called in _FREES and (not sanitizer or bool(sanitizer.group(1)))
    access = _FAULT_LINE.search(crash)
    return bool(not sanitizer and access and access.group(1) in fault.access + ("access",)
                and int(access.group(2), 16) < NEAR_ZERO)


def libxml2_crash_site(stderr):
    """The name of the entry of LIBXML2_CRASHES_AFTER (or LIBXML2_STATIC_CRASHES_AFTER) the first failed allocation of
    a crash trace (the test module's fm_crash_trace) was made in, for a crash that is that entry's fault (a
    sanitizer's report of a free, aborting, is a crash there); or None. A hang is never libxml2's: krux ends every
    parse where an allocation fails."""
    ended = _ENDED.search(stderr)
    if not ended:
        return None
    crash, _, failed = stderr[ended.end():].partition("\nthe first failed allocation:\n")
    after = _failed_inside(failed)
    if after and _made(after[1], stderr[:ended.start()], crash):
        return after[0]
    return None
