"""Every place where krux runs the caller's code in the middle of an operation, crossed with what that code
may do from the same thread: each combination gives a result or the documented exception, never a crash
(the table runs under AddressSanitizer too)."""
import io
import threading

import pytest

from krux import arbo
from krux.html.diff import html_annotate

from conftest import (JOIN_SECONDS, LENT_TO_RUNNING, THREAD_STACK, ActingStr, HookScene, call_in_thread,
                      lend_holder, needs_wait_probe, outcome_of, validate_logging, wait_until_waiting)

READING = "RuntimeError: cannot change a document while this thread is reading it"
LENT = "RuntimeError: " + LENT_TO_RUNNING
PARSER_BUSY = "ParserError: parser locking failed"
XSL = '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:h="urn:hook" ' \
      'extension-element-prefixes="h">%s</xsl:stylesheet>'
DTD = "<!ELEMENT sub (x*)><!ELEMENT x EMPTY>"
# the scene's document as it stands is valid under this one
SCENE_DTD = "<!ELEMENT r ANY><!ELEMENT sub ANY><!ELEMENT y ANY><!ELEMENT z EMPTY>"


# ---- the hooks: each runs one operation on scene.root whose user code calls scene.act() ----------------

def parsed_with_lookup(scene, lookup):
    """Parses the scene's document with a parser whose class lookup is lookup; the class of sub[1] is looked up."""
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(lookup)
    scene.reset(arbo.XML(scene.SOURCE, parser))
    return scene.sub[1].tag


def class_lookup(scene):
    class Lookup(arbo.PythonElementClassLookup):
        def lookup(self, document, element):
            if element.tag == "y":
                scene.act()
            return None
    return parsed_with_lookup(scene, Lookup())


def custom_lookup(scene):
    """Unlike the Python scheme, the custom one shows no nodes: its code may change the tree."""
    class Lookup(arbo.CustomElementClassLookup):
        def lookup(self, type, doc, namespace, name):
            if name == "y":
                scene.act()
            return None
    return parsed_with_lookup(scene, Lookup())


def log_handler(scene):
    return validate_logging(arbo.DTD(io.StringIO(DTD)), scene.sub, lambda record: scene.act())


def resolver(scene):
    class Resolver(arbo.Resolver):
        def resolve(self, system_url, public_id, context):
            scene.act()
            return self.resolve_string("<x>from resolver</x>", context)
    parser = arbo.XMLParser()
    parser.resolvers.add(Resolver())
    sheet = arbo.XML(XSL % '<xsl:template match="/"><out><xsl:value-of select="document(\'hook:x\')"/></out>'
                           '</xsl:template>', parser)
    return str(arbo.XSLT(sheet)(scene.root)).strip().splitlines()[-1]


def resolver_in_parse(scene):
    class Resolver(arbo.Resolver):
        def resolve(self, system_url, public_id, context):
            scene.act()
            return self.resolve_string("<!ENTITY e 'from resolver'>", context)
    scene.parser = arbo.XMLParser(load_dtd=True)  # the shared parser is the one running
    scene.parser.resolvers.add(Resolver())
    return arbo.XML('<!DOCTYPE a SYSTEM "hook:dtd"><a>&e;</a>', scene.parser).text


def resolver_in_xinclude(scene):
    class Resolver(arbo.Resolver):
        def resolve(self, system_url, public_id, context):
            scene.act()
            return self.resolve_string("<x>from resolver</x>", context)
    parser = arbo.XMLParser()
    parser.resolvers.add(Resolver())
    scene.reset(arbo.XML(scene.SOURCE.replace("<z/>", '<z><xi:include xmlns:xi="http://www.w3.org/2001/XInclude" '
                                                     'href="hook:x"/></z>'), parser))
    arbo.XInclude()(scene.root)
    return arbo.tostring(scene.root[1]).decode()


def xpath_function(scene):
    def f(context):
        scene.act()
        return "f"
    # the shared compiled XPath is the one running
    scene.xpath = arbo.XPath("h:f()", namespaces={"h": "urn:hook"}, extensions={("urn:hook", "f"): f})
    return scene.xpath(scene.sub)


def xslt_function(scene):
    def f(context):
        scene.act()
        return "f"
    transform = arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/"><out><xsl:value-of select="h:f()"/></out>'
                                         '</xsl:template>'), extensions={("urn:hook", "f"): f})
    return str(transform(scene.sub)).strip().splitlines()[-1]


def xslt_element(scene):
    class Element(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            scene.act()
            output_parent.append(arbo.Element("done"))
    transform = arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/"><out><h:e/></out></xsl:template>'),
                          extensions={("urn:hook", "e"): Element()})
    return str(transform(scene.sub)).strip().splitlines()[-1]


def xslt_element_output_parent(scene):
    """An extension element writing into an element of the processed document while templates run."""
    class Element(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            self.process_children(context, output_parent=scene.root[1])

    def f(context):
        scene.act()
        return "f"
    transform = arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/"><out><h:e><v><xsl:value-of select="h:f()"/></v>'
                                         '</h:e></out></xsl:template>'),
                          extensions={("urn:hook", "e"): Element(), ("urn:hook", "f"): f})
    transform(arbo.XML("<in/>"))
    return arbo.tostring(scene.root[1]).decode()


def parser_target(scene):
    class Target:
        def start(self, tag, attrib):
            if tag == "b":
                scene.act()

        def end(self, tag):
            pass

        def close(self):
            return "closed"
    scene.parser = arbo.XMLParser(target=Target())  # the shared parser is the one running
    return arbo.XML("<a><b/></a>", scene.parser)


class _Reader:
    def __init__(self, scene):
        self.scene, self.chunks = scene, [b"<a>", b"<b/></a>"]

    def read(self, size):
        self.scene.act()
        return self.chunks.pop(0) if self.chunks else b""


def file_read(scene):
    return arbo.parse(_Reader(scene), scene.parser).getroot()[0].tag  # the shared parser is the one running


def file_write(scene):
    class Writer:
        def __init__(self):
            self.parts = []

        def write(self, data):
            scene.act()
            self.parts.append(data)
    writer = Writer()
    scene.root.getroottree().write(writer)
    return len(b"".join(writer.parts)) > 0


class _Index:
    def __init__(self, scene, value):
        self.scene, self.value = scene, value

    def __index__(self):
        self.scene.act()
        return self.value


def index_get(scene):
    return scene.sub[_Index(scene, 1)].tag


def slice_delete(scene):
    del scene.sub[_Index(scene, 0):_Index(scene, 2)]
    return len(scene.sub)


def readonly_slice(scene):
    """A slice of a read-only proxy (in a class lookup) whose __index__ runs the action."""
    found = []

    class Lookup(arbo.PythonElementClassLookup):
        def lookup(self, document, element):
            if element.tag == "sub" and not found:
                found.append([e.tag for e in element[_Index(scene, 0):_Index(scene, 2)]])
            return None
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lookup())
    root = arbo.XML(scene.SOURCE, parser)
    scene.reset(root, take_sub=False)
    scene.sub = root  # nothing below the root has a proxy yet: the edit clears the whole tree
    return found[0] if root[0] is not None else None


def hash_eq(scene):
    key = ActingStr("h")
    namespaces = {key: "urn:none", "g": "urn:g"}
    key.act = scene.act  # from here on: the library's own hashing and comparing of the argument
    return scene.sub.xpath("count(h:y)", namespaces=namespaces, extensions={})


def iterable(scene):
    def items():
        scene.act()
        yield arbo.Element("n")
    scene.sub.extend(items())
    return [e.tag for e in scene.sub]


def htmldiff_markup(scene):
    def markup(text, version):
        scene.act()
        return "<m>%s</m>" % text
    return html_annotate([("a b", 1)], markup=markup)


def rovevarir_check(scene, rovevarir):
    def check(text):
        if text == "hook":
            scene.act()
        raise ValueError
    rovevarir.PyType("hooktype", check, rovevarir.StringElement).register(before=["int"])
    scene.sub[0].text = "hook"
    rovevarir.pyannotate(scene.root)
    return [e.get("{urn:krux:rovevarir:pytype}pytype") for e in scene.root.iter()]


HOOKS = {f.__name__.replace("_", "-"): f for f in [
    class_lookup, custom_lookup, log_handler, resolver, resolver_in_parse, resolver_in_xinclude, xpath_function,
    xslt_function, xslt_element, xslt_element_output_parent, parser_target, file_read, file_write, index_get,
    slice_delete, readonly_slice, hash_eq, iterable, htmldiff_markup, rovevarir_check]}


# ---- the actions ----------------------------------------------------------------------------------------

def edit_processed(scene):
    scene.sub.clear()
    return len(scene.sub)


def edit_other(scene):
    scene.other.append(arbo.Element("n"))
    return len(scene.other)


def read_other(scene):
    return arbo.tostring(scene.other[0]).decode()


def parse_shared(scene):
    return arbo.XML("<q/>", scene.parser).tag


def feed_shared(scene):
    scene.parser.feed("<q/>")
    result = scene.parser.close()
    return getattr(result, "tag", result)  # a parser with a target gives what the target's close() gives


def xpath_shared(scene):
    return scene.xpath(scene.other)


def validate_processed(scene):
    """A DTD validation of the whole processed document: libxml2 swaps its subsets meanwhile."""
    return arbo.DTD(io.StringIO(SCENE_DTD)).validate(scene.root.getroottree())


ACTIONS = {f.__name__.replace("_", "-"): f for f in [
    edit_processed, edit_other, read_other, parse_shared, feed_shared, xpath_shared, validate_processed]}


# ---- what each combination gives: (what the action gave, what the operation gave) ------------------------

# what each action gives where nothing stands in its way
ACTION_GIVES = {"edit-processed": "0", "edit-other": "3", "read-other": "'<p/>'", "parse-shared": "'q'",
                "feed-shared": "'q'", "xpath-shared": "3.0", "validate-processed": "True"}
# what each operation gives
HOOK_GIVES = {
    "class-lookup": "'y'", "custom-lookup": "'y'", "log-handler": "False", "resolver": "'<out>from resolver</out>'",
    "resolver-in-parse": "'from resolver'", "resolver-in-xinclude": "'<z><x>from resolver</x></z>'",
    "xpath-function": "'f'", "xslt-function": "'<out>f</out>'",
    "xslt-element": "'<out><done/></out>'", "xslt-element-output-parent": "'<z><v>f</v></z>'",
    "parser-target": "'closed'", "file-read": "'b'",
    "file-write": "True", "index-get": "'y'", "slice-delete": "1", "readonly-slice": "['y', 'y']",
    "hash-eq": "0.0", "iterable": "['y', 'y', 'y', 'n']", "htmldiff-markup": "'<m>a b</m>'",
    "rovevarir-check": "[None, None, 'str', None, None, None]"}
# (hook, action): (what the action gives, what the operation gives), where either differs from the above
EXCEPTIONS = {
    # the operation reads the processed document while the hook runs: an edit from its own thread raises
    **{(hook, "edit-processed"): (READING, HOOK_GIVES[hook]) for hook in [
        "class-lookup", "resolver", "resolver-in-xinclude", "xpath-function", "xslt-function",
        "xslt-element", "xslt-element-output-parent", "readonly-slice"]},
    # a whole-document DTD validation keeps other threads out, not this thread's own paused reads (it gives
    # True above); a transform, an XInclude or a lent subtree holds the document for changes of its own
    **{(hook, "validate-processed"): (LENT, HOOK_GIVES[hook]) for hook in [
        "resolver", "resolver-in-xinclude", "xslt-function", "xslt-element",
        "xslt-element-output-parent"]},
    # a validation of a lent subtree delivers its entries to the handler once the lend is over: the edit goes in
    ("log-handler", "edit-processed"): ("0", "False"),
    # the caller's code runs before the operation looks at the tree, which it then finds changed
    ("index-get", "edit-processed"): ("0", "IndexError: list index out of range"),
    ("slice-delete", "edit-processed"): ("0", "0"),
    ("iterable", "edit-processed"): ("0", "['n']"),
    ("rovevarir-check", "edit-processed"): ("0", "[None, None, None]"),  # the checked element went meanwhile
    # re-entry into what this thread is running
    ("xpath-function", "xpath-shared"):
        ("XPathError: XPath evaluator called again from one of its own extension functions", "'f'"),
    ("parser-target", "parse-shared"): (PARSER_BUSY, "'closed'"),
    ("file-read", "parse-shared"): (PARSER_BUSY, "'b'"),
    ("resolver-in-parse", "parse-shared"): (PARSER_BUSY, "'from resolver'"),
    # feeding the parser whose target runs: a parse of its own, closed by the same target
    ("parser-target", "feed-shared"): ("'closed'", "'closed'"),
}


@pytest.mark.parametrize("action", ACTIONS)
@pytest.mark.parametrize("hook", HOOKS)
def test_user_code_acting_from_inside_an_operation(hook, action, request):
    scene = HookScene(ACTIONS[action])
    args = (request.getfixturevalue("rovevarir"),) if hook == "rovevarir-check" else ()
    result = outcome_of(HOOKS[hook], scene, *args)
    assert (scene.seen[0] if scene.seen else "hook never ran", result) == \
        EXCEPTIONS.get((hook, action), (ACTION_GIVES[action], HOOK_GIVES[hook]))
    # the shared parser and XPath work again afterwards
    assert outcome_of(feed_shared, scene) in ("'q'", "'closed'")
    assert scene.xpath(arbo.XML("<c/>")) in (1.0, "f")


# ---- the cases as users met them ------------------------------------------------------------------------

VALIDATORS = {
    "dtd": lambda: arbo.DTD(io.StringIO(DTD)),
    "relaxng": lambda: arbo.RelaxNG(arbo.XML(
        '<element name="sub" xmlns="http://relaxng.org/ns/structure/1.0"><zeroOrMore><element name="x"><empty/>'
        '</element></zeroOrMore></element>')),
    "xmlschema": lambda: arbo.XMLSchema(arbo.XML(
        '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="sub"><xs:complexType>'
        '<xs:sequence><xs:element name="x" minOccurs="0" maxOccurs="unbounded"/></xs:sequence></xs:complexType>'
        '</xs:element></xs:schema>')),
}


@pytest.mark.parametrize("make", VALIDATORS.values(), ids=VALIDATORS)
def test_log_handler_clearing_the_validated_subelement(make):
    validator = make()
    root = arbo.XML("<r><sub>" + "<y/>" * 20 + "</sub></r>")
    sub = root[0]
    errors = []

    def clear(record):
        try:
            sub.clear()
        except RuntimeError as exc:
            errors.append(str(exc))
    # the handler hears of the entries once the lend of the subelement is over: its clear goes in, after the run
    assert validate_logging(validator, sub, clear) is False
    assert errors == []
    assert len(sub) == 0
    assert arbo.tostring(root) == b"<r><sub/></r>"


def test_class_lookup_deleting_what_its_proxies_show():
    holder = {}
    seen = []

    class Lookup(arbo.PythonElementClassLookup):
        def lookup(self, document, element):
            if element.tag == "a":
                b = element[0]
                with pytest.raises(RuntimeError) as info:
                    del holder["root"][0][0]
                seen.append((b.tag, str(info.value)))
            return None
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(Lookup())
    holder["root"] = root = arbo.XML("<r><a><b/></a></r>", parser)
    assert root[0].tag == "a"
    assert seen[0] == ("b", READING[len("RuntimeError: "):])
    del root[0][0]  # outside the lookup
    assert arbo.tostring(root) == b"<r><a/></r>"


# ---- while a subtree is lent to libxml2, other threads keep off the document ----------------------------

def lend_by_validation(sub, pause):
    return validate_logging(arbo.DTD(io.StringIO(DTD)), sub, lambda record: pause())


def lend_held(sub, pause):
    # a subelement lent to a document of its own, the document held alone while pause() runs (test builds only: no
    # operation of krux's keeps it so around Python code)
    return lend_holder()(sub, lambda: pause() or len(sub))


def lend_by_output_parent(sub, pause):
    class Element(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            self.process_children(context, output_parent=sub)
    transform = arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/"><out><h:e><v><xsl:value-of select="h:f()"/></v>'
                                         '</h:e></out></xsl:template>'),
                          extensions={("urn:hook", "e"): Element(), ("urn:hook", "f"): lambda context: pause() or "f"})
    return str(transform(arbo.XML("<in/>"))).strip().splitlines()[-1]


# each lend: (the operation, its result, whether the other thread waits while the pause runs: a validation's log
# handler runs once the validation has given the document back, and an extension function inside an extension
# element's output gives that document back too)
LENDS = {"validation": (lend_by_validation, False, False), "held": (lend_held, 20, True),
         "output-parent": (lend_by_output_parent, "<out/>", False)}
OTHER_THREAD = {
    "clear": lambda root, sub: sub.clear() or len(sub),
    "tostring": lambda root, sub: arbo.tostring(root).count(b"<y/>"),
    "parent-axis": lambda root, sub: [e is sub for e in root.xpath("//y/..")],
}


@needs_wait_probe
@pytest.mark.parametrize("other", OTHER_THREAD)
@pytest.mark.parametrize("lend", LENDS)
def test_other_threads_wait_while_a_subtree_is_lent(lend, other):
    if lend == "held":
        lend_holder()  # (skips where the test-only module is not built, before any thread starts)
    root = arbo.XML("<r><sub>" + "<y/>" * 20 + "</sub></r>")
    sub = root[0]
    inside = threading.Event()
    seen = {}

    operation, result, waits = LENDS[lend]

    def pause():
        # the other thread tries meanwhile and waits for the lent document (or goes on, where nothing is lent)
        if not inside.is_set():
            inside.set()
            if waits:
                wait_until_waiting(thread, "document <r>")
            else:
                thread.join(JOIN_SECONDS)

    def run_other():
        inside.wait(JOIN_SECONDS)
        try:
            seen["other"] = OTHER_THREAD[other](root, sub)
        except RuntimeError as exc:
            seen["other"] = str(exc)
    thread = threading.Thread(target=run_other, daemon=True)
    thread.start()
    assert call_in_thread(lambda: operation(sub, pause), THREAD_STACK) == result
    thread.join(JOIN_SECONDS)
    if (lend, other) == ("output-parent", "clear"):  # a change beside paused Python code raises
        assert seen["other"] == ("cannot change document <r> while an extension function of an XSLT transform runs in "
                                 "another thread")
    else:
        assert seen["other"] == {"clear": 0, "tostring": 20, "parent-axis": [True]}[other]


def test_nested_extension_elements_writing_into_the_same_element():
    target = arbo.XML("<t/>")

    class Into(arbo.XSLTExtension):
        def execute(self, context, self_node, input_node, output_parent):
            self.process_children(context, output_parent=target)
    transform = arbo.XSLT(arbo.XML(XSL % '<xsl:template match="/"><out><h:e><a/><h:e><b/></h:e><c/></h:e></out>'
                                         '</xsl:template>'), extensions={("urn:hook", "e"): Into()})
    assert str(transform(arbo.XML("<in/>"))).strip().splitlines()[-1] == "<out/>"
    assert arbo.tostring(target) == b"<t><a/><b/><c/></t>"
