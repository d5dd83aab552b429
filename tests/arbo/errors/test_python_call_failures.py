"""Python allocations failing inside each operation: every outcome is the operation's own result, MemoryError,
or the exception the operation raises anyway (a callback's, a syntax error's), never another error, a damaged
tree, a SystemError, output on stderr or a crash.

Each operation is swept with CPython's test allocator hooks (_testcapi.set_nomemory) in a child interpreter:
failing every allocation from the n-th on, for n from 0 until the operation gets through, and failing the n-th
alone for the same n. A child keeps pytest safe from what a failing interpreter may do to itself."""
import copy
import io
import os
import subprocess
import sys

import pytest

from conftest import UNDER_ASAN, build_only_module, child_env

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's _testcapi cannot fail allocations", allow_module_level=True)

kt = build_only_module("_kruxtest")

# ---- the operations ------------------------------------------------------------------------------------------
# Each maker runs outside the failing window and returns the operation: a function whose result (compared with
# the result of a run without failures, which must not raise) is plain data. A maker may return (operation, check)
# where check runs after the window and raises AssertionError when the operation left its objects damaged.

OPERATIONS = {}


def operation(maker):
    OPERATIONS[maker.__name__] = maker
    return maker


XML_TEXT = '<r xmlns:p="urn:p" a="1"><p:b c="2">text &amp; more</p:b><!--c--><?pi x?><d>tail</d>end</r>'
XML_ID = "{http://www.w3.org/XML/1998/namespace}id"
DTD_TEXT = "<!ELEMENT r (a*)><!ELEMENT a (#PCDATA)><!ATTLIST a x CDATA 'dflt'>"
XSLT_TEXT = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
             '<xsl:param name="p" select="1"/>'
             '<xsl:template match="/"><out n="{$p}"><xsl:message>note</xsl:message>'
             '<xsl:apply-templates/></out></xsl:template>'
             '<xsl:template match="*"><e name="{name()}"><xsl:apply-templates/></e></xsl:template>'
             '</xsl:stylesheet>')


def arbo():
    import krux.arbo
    return krux.arbo


def pieces(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def whole_after(root):
    """A check that the tree under root re-parses to what it serialises to."""
    K = arbo()

    def check():
        text = K.tostring(root)
        parser = K.XMLParser(recover=True)  # (an xml:id that is not a name, as the set() rows give, is an error)
        again = K.tostring(K.fromstring(text, parser))
        assert [e.message for e in parser.error_log if "is not an NCName" not in e.message] == [], text
        assert again == text, text
    return check


@operation
def fromstring_str():
    K = arbo()
    return lambda: K.tostring(K.fromstring(XML_TEXT))


def message_of(error, call, *args, **kwargs):
    """An operation that raises error anyway: its message is the result (a MemoryError stays an exception)."""
    def run():
        try:
            call(*args, **kwargs)
        except error as exc:
            return "%s: %s" % (type(exc).__name__, exc)
        raise AssertionError("%s did not raise" % call.__name__)
    return run


@operation
def fromstring_bytes_undefined_entity():
    K = arbo()
    return message_of(K.XMLSyntaxError, K.fromstring, b"<r>&u;</r>")


@operation
def xml_with_base_url():
    K = arbo()
    return lambda: K.XML(XML_TEXT.encode(), base_url="http://example.com/doc.xml").base


@operation
def parse_file_name(tmp_path):
    K = arbo()
    name = os.path.join(tmp_path, "doc.xml")
    with open(name, "w") as f:
        f.write(XML_TEXT)
    return lambda: K.tostring(K.parse(name))


@operation
def resolver_file_entity():
    # the reader of the file the resolver names fails: MemoryError from the parse, never a lost entity's text
    K = arbo()

    class FileResolver(K.Resolver):
        def resolve(self, url, pubid, context):
            return self.resolve_file(io.BytesIO(b"<e>ext</e>"), context)
    parser = K.XMLParser(resolve_entities=True)
    parser.resolvers.add(FileResolver())
    text = b'<!DOCTYPE r [<!ENTITY e SYSTEM "ent.xml">]><r>&e;</r>'
    return lambda: K.tostring(K.fromstring(text, parser))


@operation
def refused_network_entity():
    # the refusal's report cannot be logged: MemoryError from the parse, never a result with the report lost
    K = arbo()
    parser = K.XMLParser(resolve_entities=True)
    text = b'<!DOCTYPE r [<!ENTITY e SYSTEM "http://example.invalid/e.xml">]><r>&e;</r>'

    def run():
        result = K.tostring(K.fromstring(text, parser))
        return result, [entry.message for entry in parser.error_log]
    return run


@operation
def parse_bytes_file():
    K = arbo()
    return lambda: K.tostring(K.parse(io.BytesIO(XML_TEXT.encode())))


@operation
def parse_text_file():
    K = arbo()
    return lambda: K.tostring(K.parse(io.StringIO(XML_TEXT)))


@operation
def fromstringlist():
    K = arbo()
    return lambda: K.tostring(K.fromstringlist(pieces(XML_TEXT.encode(), 9)))


@operation
def feed_and_close():
    K = arbo()

    def run():
        parser = K.XMLParser()
        for piece in pieces(XML_TEXT.encode(), 9):
            parser.feed(piece)
        return K.tostring(parser.close())
    return run


@operation
def html_fromstring():
    K = arbo()
    return lambda: K.tostring(K.fromstring("<p>Hello <b>w</b> more</p>", K.HTMLParser()))


@operation
def html_feed_and_close():
    K = arbo()

    def run():
        parser = K.HTMLParser()
        for piece in pieces(b"<html><body><p>Hello <b>w</b> more</p></body></html>", 9):
            parser.feed(piece)
        return K.tostring(parser.close())
    return run


class Target:
    def __init__(self):
        self.events = []

    def start(self, tag, attrib):
        self.events.append(("start", tag, dict(attrib)))

    def end(self, tag):
        self.events.append(("end", tag))

    def data(self, text):
        self.events.append(("data", text))

    def comment(self, text):
        self.events.append(("comment", text))

    def close(self):
        events, self.events = self.events, []
        return events


def target_parser_of(K):
    """A parser with a Target, used once: its first parse reads the target's methods' signatures (through
    inspect, whose Python code can loop for good in the interpreter itself while every allocation fails)."""
    parser = K.XMLParser(target=Target())
    K.fromstring("<r/>", parser)
    parser.feed("<r/>")
    parser.close()
    return parser


@operation
def target_parser():
    K = arbo()
    parser = target_parser_of(K)
    return lambda: K.fromstring(XML_TEXT, parser)


@operation
def target_parser_feed():
    K = arbo()
    parser = target_parser_of(K)

    def run():
        for piece in pieces(XML_TEXT.encode(), 9):
            parser.feed(piece)
        return parser.close()
    return run


@operation
def dtd_validating_parse():
    K = arbo()
    text = "<!DOCTYPE r [%s]><r><a>1</a><b/></r>" % DTD_TEXT
    return message_of(K.XMLSyntaxError, K.fromstring, text, K.XMLParser(dtd_validation=True))


@operation
def iterparse():
    K = arbo()
    return lambda: [(event, getattr(e, "tag", e)) for event, e in
                    K.iterparse(io.BytesIO(XML_TEXT.encode()), events=("start", "end", "start-ns", "comment"))]


@operation
def pull_parser():
    K = arbo()

    def run():
        parser = K.XMLPullParser(events=("start", "end"))
        seen = []
        for piece in pieces(XML_TEXT.encode(), 9):
            parser.feed(piece)
            for event, e in parser.read_events():
                seen.append((event, e.tag))
        parser.close()
        return seen
    return run


@operation
def edit_append_and_set():
    K = arbo()
    root = K.fromstring(XML_TEXT)

    def run():
        child = K.SubElement(root, "{urn:z}n", {"{urn:z}k": "v"})
        child.text = "t"
        child.tail = "u"
        root.set("{urn:y}a", "w")
        child.set(XML_ID, "n  1")
        child.set("{http://www.w3.org/XML/1998/namespace}lang", "en")
        root.insert(0, K.Element("first"))
        return K.tostring(root)
    return run, whole_after(root)


@operation
def edit_move_and_remove():
    K = arbo()
    root = K.fromstring(XML_TEXT)
    other = K.fromstring('<o xmlns:q="urn:q"><q:x q:y="1"/></o>')

    def run():
        root.append(other[0])
        root.remove(root[0])
        root[0:1] = [K.Element("s")]
        del root.attrib["a"]
        return K.tostring(root), K.tostring(other)
    return run, whole_after(root)


@operation
def deepcopy():
    K = arbo()
    root = K.fromstring(XML_TEXT)
    return lambda: K.tostring(copy.deepcopy(root))


@operation
def read_tree():
    K = arbo()
    root = K.fromstring(XML_TEXT)
    return lambda: ([e.tag for e in root.iter()], root.nsmap, dict(root[0].attrib), root[0].get("c"),
                    root.findtext("{urn:p}b"), root.find("d").tail, root.xpath("string(//p:b/@c)",
                                                                               namespaces={"p": "urn:p"}))


@operation
def xpath():
    K = arbo()
    root = K.fromstring(XML_TEXT)
    find_c = K.XPath("//p:b/@c", namespaces={"p": "urn:p"})
    evaluator = K.XPathEvaluator(root, namespaces={"p": "urn:p"})
    return lambda: (find_c(root), evaluator("count(//*)"), [e.tag for e in root.xpath("//*[@a or @c]")],
                    K.ETXPath("//{urn:p}b")(root)[0].text, root.xpath("string(d)"))


@operation
def xpath_extension_function():
    K = arbo()
    root = K.fromstring(XML_TEXT)
    find = K.XPath("z:upper(string(//p:b))", namespaces={"p": "urn:p", "z": "urn:z"},
                   extensions={("urn:z", "upper"): lambda context, text: text.upper()})
    return lambda: find(root)


@operation
def xpath_errors():
    K = arbo()
    root = K.fromstring(XML_TEXT)

    def run():
        messages = []
        for expression in ("//*[", "undefined-function()", "$nothing"):
            try:
                root.xpath(expression)
            except K.XPathError as exc:
                messages.append("%s: %s" % (type(exc).__name__, exc))
        return messages
    return run


@operation
def find():
    K = arbo()
    root = K.fromstring(XML_TEXT)
    return lambda: (root.findtext("{urn:p}b"), [e.tag for e in root.findall(".//*")],
                    [e.tag for e in root.iterfind("p:b", {"p": "urn:p"})], root.find("d[@x]"),
                    [e.tag for e in root.findall("*[@c='2']")])


@operation
def iterate():
    K = arbo()
    root = K.fromstring(XML_TEXT)
    return lambda: ([(event, getattr(e, "tag", e)) for event, e in K.iterwalk(root, events=("start", "end"))],
                    list(root.itertext()), [repr(e.tag) for e in root.iter(K.Comment, K.PI, "d")],
                    [e.tag for e in root[0].itersiblings()], [e.tag for e in root[-1].iterancestors()])


@operation
def edit_attributes_and_cleanup():
    K = arbo()
    root = K.fromstring('<r xmlns:p="urn:p" xmlns:q="urn:q"><p:b p:c="2" d="3">t<i>x</i>y</p:b></r>')

    def run():
        b = root[0]
        b.attrib.update({"{urn:q}e": "4", "f": "5"})
        b.set(XML_ID, "b  2")
        b.set("{http://www.w3.org/XML/1998/namespace}space", "preserve")
        b.attrib.pop("d")
        K.strip_tags(root, "i")
        K.cleanup_namespaces(root)
        K.strip_attributes(root, "{urn:p}c")
        return K.tostring(root)
    return run, whole_after(root)


@operation
def tree_copies():
    K = arbo()
    tree = K.ElementTree(K.fromstring("<!DOCTYPE r [<!ENTITY e 'v'>]><r>&e;<a/></r>"))
    return lambda: (K.tostring(copy.copy(tree)), K.tostring(copy.deepcopy(tree.getroot()[0])),
                    tree.docinfo.doctype)


@operation
def tostring_methods():
    K = arbo()
    root = K.fromstring(XML_TEXT)
    return lambda: [K.tostring(root, method=m) for m in ("xml", "html", "text", "c14n")] + [
        K.tostring(root, encoding="unicode", pretty_print=True), K.tostring(root, encoding="latin-1"),
        K.tostring(root, xml_declaration=True, encoding="utf-16")]


@operation
def write_to_file_object():
    K = arbo()
    tree = K.ElementTree(K.fromstring(XML_TEXT))

    def run():
        out = io.BytesIO()
        tree.write(out, encoding="utf-8", xml_declaration=True)
        return out.getvalue()
    return run


@operation
def write_c14n():
    K = arbo()
    tree = K.ElementTree(K.fromstring(XML_TEXT))

    def run():
        out = io.BytesIO()
        tree.write_c14n(out)
        return out.getvalue()
    return run


@operation
def canonical_xml_2():
    K = arbo()
    tree = K.ElementTree(K.fromstring(XML_TEXT))

    def run():
        out = io.BytesIO()
        tree.write(out, method="c14n2")
        return K.tostring(tree, method="c14n2"), out.getvalue()
    return run


@operation
def write_to_file_name(tmp_path):
    K = arbo()
    tree = K.ElementTree(K.fromstring(XML_TEXT))
    name = os.path.join(tmp_path, "out.xml")

    def run():
        tree.write(name, encoding="iso-8859-1")
        tree.write(name + ".gz", compression=5)
        written = os.open(name, os.O_RDONLY)  # (a file object's lock could fail to be made: the interpreter's own)
        try:
            return os.read(written, 1 << 16)
        finally:
            os.close(written)
    return run


@operation
def write_html_and_text_to_file_object():
    K = arbo()
    tree = K.ElementTree(K.fromstring(XML_TEXT))

    def run():
        out = io.BytesIO()
        tree.write(out, method="html")
        tree.write(out, method="text", encoding="utf-16")
        return out.getvalue()
    return run


@operation
def dtd_from_file_object():
    K = arbo()
    return lambda: K.DTD(io.StringIO(DTD_TEXT)).elements()[0].name


@operation
def dtd_validation():
    K = arbo()
    dtd = K.DTD(io.StringIO(DTD_TEXT))
    root = K.fromstring("<r><a>1</a><b/></r>")
    return lambda: (dtd.validate(root), [e.message for e in dtd.error_log])


@operation
def xmlschema_validation():
    K = arbo()
    schema = K.XMLSchema(K.XML(
        '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r" type="xs:int"/></xs:schema>'))
    root = K.fromstring("<r>x</r>")
    return lambda: (schema.validate(root), [e.message for e in schema.error_log])


@operation
def relaxng_validation():
    K = arbo()
    schema = K.RelaxNG(K.XML('<element name="r" xmlns="http://relaxng.org/ns/structure/1.0">'
                             '<zeroOrMore><element name="a"><text/></element></zeroOrMore></element>'))
    root = K.fromstring("<r><a>1</a><b/></r>")
    return lambda: (schema.validate(root), [e.message for e in schema.error_log])


@operation
def schema_validating_parse():
    K = arbo()
    schema = K.XMLSchema(K.XML(
        '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r" type="xs:int"/></xs:schema>'))
    parser = K.XMLParser(schema=schema)
    return message_of(K.XMLSyntaxError, K.fromstring, "<r>x</r>", parser)


@operation
def parser_class_lookup():
    K = arbo()

    class Custom(K.ElementBase):
        pass

    def run():
        parser = K.XMLParser()
        parser.set_element_class_lookup(K.ElementDefaultClassLookup(element=Custom))
        return type(K.fromstring("<r><a/></r>", parser)[0]).__name__
    return run


@operation
def xslt():
    K = arbo()
    transform = K.XSLT(K.XML(XSLT_TEXT))
    root = K.fromstring(XML_TEXT)
    return lambda: (str(transform(root, p="2")), [e.message for e in transform.error_log])


@operation
def xslt_profile():
    K = arbo()
    transform = K.XSLT(K.XML(XSLT_TEXT))
    result = transform(K.fromstring(XML_TEXT), profile_run=True)
    return lambda: [e.get("name") for e in result.xslt_profile.getroot()]


@operation
def xslt_extension_function():
    K = arbo()
    transform = K.XSLT(K.XML(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:z="urn:z">'
        '<xsl:template match="/"><out><xsl:value-of select="z:upper(string(//d))"/></out></xsl:template>'
        '</xsl:stylesheet>'), extensions={("urn:z", "upper"): lambda context, text: text.upper()})
    root = K.fromstring(XML_TEXT)
    return lambda: str(transform(root))


@operation
def xslt_compile():
    K = arbo()
    return lambda: K.XSLT(K.XML(XSLT_TEXT)) is not None


@operation
def xinclude():
    K = arbo()
    text = ('<r xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="missing.xml">'
            '<xi:fallback><f/></xi:fallback></xi:include></r>')

    def run():
        tree = K.ElementTree(K.fromstring(text))
        tree.xinclude()
        return K.tostring(tree)
    return run


@operation
def set_element_class_lookup():
    K = arbo()

    class Custom(K.ElementBase):
        pass
    lookup = K.ElementDefaultClassLookup(element=Custom)

    def run():
        K.set_element_class_lookup(lookup)
        try:
            return type(K.fromstring("<r/>")).__name__
        finally:
            K.set_element_class_lookup()
    return run


@operation
def rovevarir():
    from krux import rovevarir as R

    def run():
        root = R.fromstring('<r><a>1</a><b>x</b><c>1.5</c></r>')
        R.annotate(root)
        return root.a + 1, str(root.b), root.c * 2, R.dump(root)
    return run


@operation
def rovevarir_data_element_typed():
    from krux import rovevarir as R
    K = arbo()
    return lambda: K.tostring(R.DataElement(5, _xsi="integer"))


@operation
def rovevarir_data_element_attributes():
    from krux import rovevarir as R
    K = arbo()
    return lambda: K.tostring(R.DataElement("x", {"a": "1"}, nsmap={"q": "urn:q"}))


# The attributes and namespace mappings given as dicts are read without the interpreter's iterator over a dict's
# items (which crashes where it cannot allocate its pair: dictiter_new); the sax row has no attributes, as its
# handler's own Python code goes through that iterator.
@operation
def builder():
    from krux.builder import E
    K = arbo()
    return lambda: K.tostring(E.r(E.a("text", {"k": "v"}), E("{urn:z}b", "t", {"{urn:z}c": "1"}, d="2"), "tail"))


@operation
def element_made_with_dicts():
    K = arbo()

    def run():
        root = K.Element("r", {"a": "1", "{urn:z}b": "2"}, nsmap={"z": "urn:z"}, c="3")
        K.SubElement(root, "s", {"d": "4"}).attrib.update({"e": "5"})
        out = io.BytesIO()
        with K.xmlfile(out) as xf:
            with xf.element("w", {"f": "6"}, nsmap={"y": "urn:y"}):
                xf.write(root)
        return K.tostring(root), out.getvalue()
    return run


@operation
def sax():
    from krux import sax
    K = arbo()
    root = K.fromstring('<r xmlns:p="urn:p"><p:b>text</p:b><!--c--><?pi x?><d>tail</d>end</r>')

    def run():
        handler = sax.ElementTreeContentHandler()
        sax.saxify(root, handler)
        return K.tostring(handler.arbo)
    return run


@operation
def htmldiff():
    from krux.html.diff import htmldiff
    return lambda: htmldiff("<p>Hello world there</p>", "<p>Hello big world</p>")


@operation
def xmlfile():
    K = arbo()

    def run():
        out = io.BytesIO()
        with K.xmlfile(out, encoding="utf-8") as xf:
            xf.write_declaration()
            with xf.element("{urn:z}r", a="1"):
                xf.write("text", K.Element("e"))
        return out.getvalue()
    return run


# ---- the child's sweep ---------------------------------------------------------------------------------------

# One line per run on stdout: "<mode> <n> <outcome>". Before each run a marker line goes to stderr (fd 2), so
# that whatever the run printed there is told apart by run.
CHILD = r'''
import gc, importlib.util, os, sys, tempfile, _testcapi, _kruxtest
try:
    import _kruxaudit  # the test builds' audit of whole documents
except ImportError:
    _kruxaudit = None
spec = importlib.util.spec_from_file_location("failure_table", sys.argv[1])
table = importlib.util.module_from_spec(spec)
spec.loader.exec_module(table)
name, step = sys.argv[2], int(sys.argv[3])
maker = table.OPERATIONS[name]
tmp = tempfile.mkdtemp()

def make():
    made = maker(tmp) if maker.__code__.co_argcount else maker()
    return made if isinstance(made, tuple) else (made, None)

def outcome(mode, n):
    run, check = make()
    gc.collect()
    os.write(2, b"@@ %s %d\n" % (mode.encode(), n))
    if mode != "none":
        _testcapi.set_nomemory(n, n + 1 if mode == "once" else 0)
    # nothing allocates between the run and the hooks' removal: the child's own code would fail instead
    try:
        value = run()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        result = ("raised", type(exc).__name__, str(exc))
    else:
        _testcapi.remove_mem_hooks()
        result = ("result", value)
    run = None
    gc.collect()
    try:
        if check:
            check()
        if _kruxaudit:
            _kruxaudit.audit_all()  # every document still alive: the operation's own and those it made
    except AssertionError as exc:
        return result, "damaged: %s" % exc
    return result, None

gc.disable()
outcome("none", 0)  # the first run fills the caches
expected, damage = outcome("none", 0)
print("none 0", damage or ("ok" if expected[0] == "result" else "unexpected %r" % (expected,)), flush=True)
run, check = make()

def counted():
    try:
        run()
    except Exception:  # (an operation that raises anyway)
        pass

gc.collect()
count = _kruxtest.count_allocations(counted)[1]
run = check = None
# (a later run may allocate a little more than the counted one: the sweeps go a little further)
for mode in ("from", "once"):
    for n in range(0, count + 16, step):
        result, damage = outcome(mode, n)
        if damage:
            verdict = damage
        elif result == expected:
            verdict = "ok"
        elif result[:2] == ("raised", "MemoryError"):
            verdict = "MemoryError"
        else:
            verdict = "unexpected %r" % (result,)
        print(mode, n, verdict, flush=True)
'''


# A limit that catches a hang only: a sweep takes seconds (a minute under AddressSanitizer).
SWEEP_SECONDS = 900


def sweep(name):
    """The runs of the named operation that went wrong, one line each ([] when all went right)."""
    step = 3 if UNDER_ASAN else 1
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD, os.path.abspath(__file__), name, str(step)],
                              capture_output=True, text=True, env=child_env(PYTHONHASHSEED="0"),
                              timeout=SWEEP_SECONDS)
        stdout, stderr, hung = proc.stdout, proc.stderr, False
    except subprocess.TimeoutExpired as timeout:  # the last run begun is the one that hangs
        stdout, stderr = (text.decode() if isinstance(text, bytes) else text or ""
                          for text in (timeout.stdout, timeout.stderr))
        hung = True
    faults = []
    for line in stdout.splitlines():
        mode, n, verdict = line.split(" ", 2)
        if verdict not in ("ok", "MemoryError"):
            faults.append("%s %s: %s" % (mode, n, verdict))
    run = "before the first run"
    for part in stderr.split("@@ "):
        head, _, said = part.partition("\n")
        if part.startswith(("none ", "from ", "once ")) and head.count(" ") == 1:
            run = head
        else:
            said = part
        if said.strip():
            faults.append("%s: printed %r" % (run, said[-2000:]))
    if hung:
        faults.append("%s: still running after %d seconds" % (run, SWEEP_SECONDS))
    elif proc.returncode != 0:
        faults.append("%s: exit status %d" % (run, proc.returncode))
    return faults


# CPython 3.13.0 itself crashes when allocations fail in some Python code it runs (generator expressions, making
# functions), with no krux code involved: the operations made of the package's Python code are left out there.
RUNS_PYTHON_CODE = {"htmldiff"}


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=pytest.mark.skipif(
        name in RUNS_PYTHON_CODE and sys.version_info >= (3, 13),
        reason="the interpreter crashes in its own code while allocations fail")) for name in sorted(OPERATIONS)])
def test_python_allocation_failures(name):
    assert kt.count_allocations  # (the children count with it: skips where the build trees' module is missing)
    assert sweep(name) == []
