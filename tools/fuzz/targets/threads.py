"""Threads over several documents at once: readers (serialisation, C14N, XPath, XSLT) whose extension
functions read, serialise or edit other documents; editors that move elements between the documents, also
from inside a caller's generator; and edits through the exported C functions (krux.rovevarir's text and
tail setters) while other threads serialise the same objectified tree. Every thread must finish (a wait
that crosses documents is a hang), the only refusals are the document guard's own, and afterwards every
tree's links agree and its output parses again. Some threads hold a document to themselves for a while (XInclude,
DTD validation of the whole document, chunks of an event-collecting parse whose partial tree is one of the
shared documents) while others walk it with the GIL held. The case seed fixes each thread's operations, not the
schedule: repro replays the same operations under another interleaving.

One XSLT object and one of its result trees are shared by the threads of a case, each transforming and
writing them now and then: every output must be whole. The object's stylesheet calls an extension function and
an EXSLT func:function by their namespaces and numbers with xsl:number, so that threads running it at once
(each a compiled stylesheet no other thread runs) write libxml2's and libxslt's notes in it side by side.

Now and then a case runs one of the ordinary pool programs instead (XSLT or XPath extensions calling a
shared compiled XPath or parser, document() through a resolver, transforms of a document another thread's
extension reads, extensions handing reads of their transform's own input, or of the document of the subelement
an XPath evaluates over, and class lookups and log handlers handing reads of the document an event-collecting
parse builds, to another thread and waiting for them): none has a cycle of waits, so every operation must succeed with the right result. And now and
then threads take one document alone again and again beside a reader, which must be served while they go on.
And now and then threads share name dictionaries: they share a parser (whose first use was another thread's),
search, edit and validate documents of a thread that parses (validators file ID and IDREF values in the document's
dictionary), feed a push parser another thread started while that thread compiles schemas, and edit the documents
and feed the push parser of a thread that ends meanwhile; every name read back must be the one written, and every
verdict right."""
import faulthandler
import io
import logging
import os
import re
import sys
import threading

from checks import check_structure, check_xml_output
from targets.serialize import parse_any

# a thread still running after this long has hung; ThreadSanitizer's runtime (scripts/tsan.sh) makes the threads'
# work several times slower
UNDER_TSAN = "libtsan" in os.environ.get("LD_PRELOAD", "")
JOIN_SECONDS = 100 if UNDER_TSAN else 20
# the most names a round of the names case parses per thread under ThreadSanitizer: 60 rounds of 2 000 names with
# includes and a validator take 30 s there on a loaded machine, and three times that beside other workers, which
# the time limit takes for a hang
TSAN_NAMES_WIDTH = 500
# what the guard answers where it refuses to wait or to let a callback edit what its thread reads
GUARD_REFUSALS = ("would deadlock: another thread holds it", "cannot change a document while this thread is reading it",
                  "the document is lent to the operation this thread is running",
                  "XPath evaluator called again from one of its own extension functions", "parser locking failed")
XINCLUDE_NS = "http://www.w3.org/2001/XInclude"
STYLESHEET = (
    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:t="urn:t">'
    '<xsl:template match="/"><r><xsl:for-each select="(//*)[position() &lt;= 5]">'
    '<xsl:value-of select="t:other()"/></xsl:for-each></r></xsl:template></xsl:stylesheet>')


# a change of a document whose use another thread's operation has paused while its Python code runs
PAUSED_REFUSAL = re.compile(r"^cannot (change .+|use .+ alone) while .+ runs in another thread$")


def is_guard_refusal(exc):
    text = str(exc)
    return any(words in text for words in GUARD_REFUSALS) or bool(PAUSED_REFUSAL.match(text))


class Documents:
    """The roots the threads share: the parsed input and two small built trees."""

    def __init__(self, ctx):
        k = ctx.k
        self.roots = []
        root = parse_any(ctx)
        if root is not None:
            self.roots.append(root)
        for name in ("p", "q"):
            built = k.Element(name)
            for i in range(ctx.choice([3, 12, 40])):
                child = k.SubElement(built, "c", n=str(i))
                child.text = "text %d" % i
                child.tail = "tail"
                k.SubElement(child, "g").text = "x"
            self.roots.append(built)
        # the partial tree of an event-collecting parse: the "feed" operation parses more of it
        self.pull = k.XMLPullParser(events=("start", "end"))
        self.pull.feed("<w><c n='0'>text</c>")
        self.roots.append(next(el for event, el in self.pull.read_events()))

    def pick(self, ctx):
        return ctx.choice(self.roots)


def some_child(root, index):
    children = list(root)
    return children[index % len(children)] if children else None


def callback_action(ctx, docs):
    """What an extension function does with another document: read it, serialise it, or edit it."""
    other = docs.pick(ctx)
    kind = ctx.choice(["tostring", "xpath", "c14n", "append", "text"])
    index = ctx.rng.randrange(50)
    k = ctx.k

    def act():
        if kind == "tostring":
            k.tostring(other)
        elif kind == "xpath":
            other.xpath("count(//*)")
        elif kind == "c14n":
            k.tostring(other, method="c14n")
        elif kind == "append":
            other.append(k.Element("from-callback"))
        else:
            child = some_child(other, index)
            if child is not None:
                child.text = "set in a callback"
        return 1
    return "%s of <%s>" % (kind, other.tag), act


HOOK_NS = "urn:hook"
HOOK_SHEET = (
    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:h="urn:hook" '
    'extension-element-prefixes="h"><xsl:template match="/"><r><h:e/><xsl:value-of select="document(\'hook:x\')"/>'
    '</r></xsl:template></xsl:stylesheet>')


def shared(docs, name, make):
    """One object of the kind `name` that every thread of the case uses (a parser, a compiled XPath)."""
    return docs.__dict__.setdefault("shared_" + name, make())


def hook_action(ctx, docs, processed):
    """What the caller's code does inside a hook: callback_action's reads and edits of any document, an edit
    of the document being processed, a parse or feed with a shared parser, or a shared compiled XPath."""
    k = ctx.k
    kind = ctx.choice(["other", "processed", "parse", "feed", "xpath"])
    if kind == "other":
        return callback_action(ctx, docs)
    parser = shared(docs, "parser", k.XMLParser)
    xpath = shared(docs, "xpath", lambda: k.XPath("count(//*)"))
    other = docs.pick(ctx)

    def act():
        if kind == "processed":
            processed.clear()
        elif kind == "parse":
            k.XML("<q/>", parser)
        elif kind == "feed":
            parser.feed("<q/>")
            parser.close()
        else:
            xpath(other)
        return 1
    return "%s (other <%s>)" % (kind, other.tag), act


def hook_operation(ctx, docs):
    """An operation on a document whose user hook runs hook_action: a class lookup, a validation's log
    handler, a resolver, an XSLT extension element, a parser target, file-like reads and writes, __index__,
    __hash__ and __eq__ of arguments, htmldiff's markup, a krux.rovevarir type check, an XPath variable's
    __float__, an element class's _init() in an XPath result, an XPath evaluation's log handler."""
    import io
    import logging
    k = ctx.k
    a = docs.pick(ctx)
    processed = some_child(a, ctx.rng.randrange(50))
    if processed is None:
        processed = a
    hook = ctx.choice(["lookup", "log", "resolver", "xslt-element", "target", "read", "write", "index", "hash",
                       "htmldiff", "rovevarir", "variable", "init", "xpath-log"])
    what, act = hook_action(ctx, docs, processed)

    runs = []

    def quietly():  # the hook's action, the first few times (a lookup runs per element); it may be refused
        if len(runs) >= 3:
            return
        runs.append(1)
        try:
            act()
        except (RuntimeError, k.Error) as exc:
            if isinstance(exc, RuntimeError) and not is_guard_refusal(exc):
                raise

    def lookup():
        class Lookup(k.PythonElementClassLookup):
            def lookup(self, document, element):
                quietly()
                return None
        parser = k.XMLParser()
        parser.set_element_class_lookup(Lookup())
        processed.tag  # the real proxy exists before the lookups run
        list(k.XML(k.tostring(a), parser).iter())

    def use_quiet_log():  # a logging handler that hands work to another thread, as this thread's global log
        class Handler(logging.Handler):
            def emit(self, record):
                quietly()
        logger = logging.getLogger("krux.fuzz.threads.%d" % threading.get_ident())
        logger.handlers[:] = [Handler()]
        logger.propagate = False
        k.use_global_python_log(k.PyErrorLog(logger=logger))  # this thread's global log

    def log():
        use_quiet_log()
        k.DTD(io.StringIO("<!ELEMENT none EMPTY>")).validate(processed)

    def xslt():
        class Resolver(k.Resolver):
            def resolve(self, system_url, public_id, context):
                quietly()
                return self.resolve_string("<x/>", context)

        class Element(k.XSLTExtension):
            def execute(self, context, self_node, input_node, output_parent):
                quietly()
                self.process_children(context, output_parent=processed if ctx.chance(0.5) else output_parent)
        parser = k.XMLParser()
        parser.resolvers.add(Resolver())
        k.XSLT(k.XML(HOOK_SHEET, parser), extensions={(HOOK_NS, "e"): Element()})(processed)

    class Target:
        def start(self, tag, attrib):
            quietly()

        def end(self, tag):
            pass

        def close(self):
            return None

    class Reader:
        def __init__(self):
            self.chunks = [k.tostring(a)]

        def read(self, size):
            quietly()
            return self.chunks.pop() if self.chunks else b""

    class Writer:
        def write(self, data):
            quietly()

    class Index:
        def __index__(self):
            quietly()
            return 0

    class Key(str):
        def __hash__(self):
            quietly()
            return str.__hash__(self)

        def __eq__(self, other):
            quietly()
            return str.__eq__(self, other)

    def rovevarir():
        from krux import rovevarir as r

        def check(text):
            quietly()
            raise ValueError
        r.PyType("hook%d" % threading.get_ident(), check, r.StringElement).register(before=["int"])
        try:
            r.pyannotate(a)
        finally:
            for t in r.getRegisteredTypes():
                if t.name.startswith("hook"):
                    t.unregister()

    class Number:
        def __float__(self):
            quietly()
            return 1.0

    def init():
        class Initialised(k.ElementBase):
            def _init(self):
                quietly()
        parser = k.XMLParser()
        parser.set_element_class_lookup(k.ElementDefaultClassLookup(element=Initialised))
        k.XML(k.tostring(a), parser).xpath("//*")

    def xpath_log():
        use_quiet_log()
        try:
            processed.xpath("$undefined")
        except k.XPathEvalError:
            pass

    def htmldiff():
        from krux.html.diff import html_annotate
        html_annotate([("a b", 1)], markup=lambda text, version: quietly() or text)

    run = {"lookup": lookup, "log": log, "resolver": xslt, "xslt-element": xslt,
           "target": lambda: k.XML(k.tostring(a), k.XMLParser(target=Target())),
           "read": lambda: k.parse(Reader(), shared(docs, "parser", k.XMLParser)),
           "write": lambda: a.getroottree().write(Writer()),
           "index": lambda: (processed[Index()], processed[Index():Index()]),
           "hash": lambda: a.findall("p:c", namespaces={Key("p"): "urn:p"}),
           "htmldiff": htmldiff, "rovevarir": rovevarir,
           "variable": lambda: processed.xpath("$v + count(*)", v=Number()), "init": init,
           "xpath-log": xpath_log}[hook]
    return "%s hook on <%s> doing %s" % (hook, a.tag, what), run


def make_operation(ctx, docs, objectified):
    """One step of a thread, drawn from the case's generator: (description, function)."""
    k = ctx.k
    kind = ctx.choice(["tostring", "c14n", "xpath-ext", "xslt-ext", "move", "slice-gen", "extend-gen",
                       "insert", "setter", "setter", "objectified-read", "hook", "xinclude", "dtd", "feed", "walk",
                       "tree-xpath", "getpath", "shared-xslt"])
    if kind == "hook":
        return hook_operation(ctx, docs)
    a, b = docs.pick(ctx), docs.pick(ctx)
    index = ctx.rng.randrange(50)
    if kind in ("xinclude", "dtd", "feed", "walk"):
        return holding_operation(ctx, docs, kind, a, index)
    if kind == "tostring":
        return kind, lambda: k.tostring(a)
    if kind == "c14n":
        return kind, lambda: k.tostring(a, method="c14n", exclusive=ctx.chance(0.5))
    if kind == "xpath-ext":
        what, act = callback_action(ctx, docs)
        return "xpath on <%s> calling %s" % (a.tag, what), \
            lambda: a.xpath("f()", extensions={(None, "f"): lambda context: act()})
    if kind == "xslt-ext":
        what, act = callback_action(ctx, docs)
        transform = k.XSLT(k.XML(STYLESHEET), extensions={("urn:t", "other"): lambda context: act()})
        return "xslt on <%s> calling %s" % (a.tag, what), lambda: transform(a)
    if kind == "shared-xslt":
        return "shared xslt on <%s>, then its shared result written" % a.tag, lambda: shared_transform(k, docs, a)
    if kind == "tree-xpath":
        what, act = callback_action(ctx, docs)
        target = some_child(a, index)

        def climb_and_act(context):
            # the operation holds the document: the children's parent is the target, as outside the operation
            parents = [child.getparent() for child in target]
            if any(parent is not target for parent in parents):
                raise AssertionError("a child of <%s> climbs to %r" % (target.tag, parents))
            return act()
        return "xpath over a child of <%s> calling %s" % (a.tag, what), \
            lambda: target is not None and k.ElementTree(target).xpath("count(//*) + f()",
                                                                       extensions={(None, "f"): climb_and_act})
    if kind == "getpath":
        def getpath():
            target = some_child(a, index)
            inner = some_child(target, index) if target is not None else None
            if inner is not None and inner.tag is not k.Entity:  # libxml2 has no path for an entity reference
                k.ElementTree(target).getpath(inner)
        return "getpath over a child of <%s>" % a.tag, getpath
    if kind == "move":
        def move():
            child = some_child(a, index)
            if child is not None:
                b.append(child)
        return "move from <%s> into <%s>" % (a.tag, b.tag), move
    if kind == "insert":
        def insert():
            child = some_child(a, index)
            if child is not None:
                b.insert(index % (len(b) + 1), child)
        return "insert from <%s> into <%s>" % (a.tag, b.tag), insert
    if kind in ("slice-gen", "extend-gen"):
        def generated():
            target = some_child(a, index)
            if target is None:
                return

            def items():
                b.append(target)  # the element being edited moves to another document meanwhile
                yield k.Element("new")
            if kind == "slice-gen":
                target[:] = items()
            else:
                target.extend(items())
        return "%s on a child of <%s> moved into <%s>" % (kind, a.tag, b.tag), generated
    leaves = list(objectified.leaf)
    leaf = leaves[index % len(leaves)]
    if kind == "setter":
        if ctx.chance(0.5):
            return "objectified tail", lambda: setattr(leaf, "tail", "t%d" % index)
        return "objectified text", lambda: leaf._setText("v%d" % index)
    return "objectified tostring", lambda: k.tostring(objectified)


SHARED_STYLESHEET = (
    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:t="urn:t" '
    'xmlns:func="http://exslt.org/functions" xmlns:my="urn:t:my" extension-element-prefixes="func" '
    'exclude-result-prefixes="t func my"><func:function name="my:count"><func:result select="count(//*)"/>'
    '</func:function><xsl:template match="/"><n><xsl:value-of select="concat(t:length(name(/*)), \':\', '
    'my:count())"/><xsl:for-each select="/*/*[position() &lt; 4]"><xsl:number/></xsl:for-each></n>'
    '</xsl:template></xsl:stylesheet>')


def shared_transform(k, docs, a):
    """A transform of a by the case's one XSLT object (whose calls in several threads run at once, each on a
    compiled stylesheet of its own: libxml2 notes in a compiled XPath which function each call found), then the
    case's one result tree written: the text it gave when it was made (libxslt takes the tree's children out while
    it writes them)."""
    transform = shared(docs, "xslt", lambda: k.XSLT(k.XML(SHARED_STYLESHEET),
                                                    extensions={("urn:t", "length"): lambda c, s: len(s)}))
    text = str(transform(a))
    if "<n>" not in text:
        raise AssertionError("the shared transform wrote %r" % text)
    result, written = shared(docs, "result", lambda: (lambda r: (r, str(r)))(transform(a)))
    again = str(result)
    if again != written:
        raise AssertionError("the shared result tree wrote %r, then %r" % (written, again))


def holding_operation(ctx, docs, kind, a, index):
    """An operation that holds a document while it changes it (XInclude below a child of a, which gets
    include elements with fallbacks first; DTD validation of a's whole document; more chunks of the shared
    event-collecting parse), or a walk of a with the GIL held (iteration, navigation, find, docinfo)."""
    k = ctx.k
    if kind == "xinclude":
        includes = ctx.choice([1, 30, 200])

        def xinclude():
            target = some_child(a, index)
            if target is None:
                target = a
            for _ in range(includes):
                include = k.SubElement(target, "{%s}include" % XINCLUDE_NS, href="missing-%d.xml" % index)
                k.SubElement(include, "{%s}fallback" % XINCLUDE_NS).append(k.Element("fallback"))
            k.XInclude()(target)
        return "xinclude of %d includes below a child of <%s>" % (includes, a.tag), xinclude
    if kind == "dtd":
        return "dtd validation of the document of <%s>" % a.tag, \
            lambda: k.DTD(io.StringIO("<!ELEMENT none EMPTY>")).validate(a.getroottree())
    if kind == "feed":
        pieces = ctx.choice([1, 10, 50])

        def feed():
            docs.pull.feed("<y>")
            for _ in range(pieces):
                docs.pull.feed("t" * 97)
            docs.pull.feed("</y>")
            list(docs.pull.read_events())
        return "feed %d pieces of text to the pull parser" % pieces, feed

    rounds = ctx.choice([1, 20])

    def walk():
        for _ in range(rounds):
            for e in a.iter():
                e.tag
                e.getparent()
            a.findall(".//c")
            a.getroottree().docinfo.doctype
            if len(a):
                a[index % len(a)].getnext()
    return "walk <%s> %d times" % (a.tag, rounds), walk


# ---- the pool programs: threads that take turns, never a cycle ------------------------------------------------

POOL_KEYS = 30
POOL_STYLESHEET = (
    '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:f="urn:f" '
    'exclude-result-prefixes="f"><xsl:template match="/"><out><xsl:for-each select="//i"><v>'
    '<xsl:value-of select="%s"/></v></xsl:for-each></out></xsl:template></xsl:stylesheet>')
COUNT_STYLESHEET = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                    '<xsl:template match="/"><n><xsl:value-of select="count(//e)"/></n></xsl:template>'
                    '</xsl:stylesheet>')


def read_once(k, mine, name):
    """Once per operation of this thread (mine.read None): hands the serialisation of the document in mine.<name> to
    another thread and waits for it, giving mine.read the bytes, or "a hang"."""
    source = getattr(mine, name, None)
    if source is not None and mine.read is None:
        box = []
        helper = threading.Thread(target=lambda: box.append(k.tostring(source)), daemon=True)
        helper.start()
        helper.join(JOIN_SECONDS)
        mine.read = box[0] if box else "a hang"


def reading_lookup(k, mine, name):
    """A Python class lookup that reads as read_once does."""
    class Handing(k.PythonElementClassLookup):
        def lookup(self, document, element):
            read_once(k, mine, name)
            return None
    return Handing()


def parse_in_two(mine, parser, start, rest):
    """Feeds an event-collecting parser start, keeps the root its first event gives in mine.root while it is fed
    rest and closed, and gives mine.read as the code that ran meanwhile (read_once) left it."""
    mine.root, mine.read = None, None
    parser.feed(start)
    mine.root = next(e for _, e in parser.read_events())
    try:
        parser.feed(rest)
        list(parser.read_events())
        parser.close()
    finally:
        mine.root = None
    return mine.read


def pool_program(ctx, name):
    """(one(n) -> (got, expected)) for the named program, built from fresh shared objects."""
    k = ctx.k
    table = "<t>" + "".join("<e k='k%d' v='v%d'/>" % (i, i) for i in range(POOL_KEYS)) + "</t>"

    def doc(n):
        return k.XML("<d>" + "".join("<i r='k%d'/>" % ((n + j) % POOL_KEYS) for j in range(5)) + "</d>")

    def expected(n):
        return "<out>" + "".join("<v>v%d</v>" % ((n + j) % POOL_KEYS) for j in range(5)) + "</out>"

    def output(transform, source):
        text = str(transform(source))
        return text[text.index("<out>"):].strip()

    lookup = k.XML(table)
    find = k.XPath("string(//e[@k=$k]/@v)")
    shared_parser = k.XMLParser()
    counting = k.XSLT(k.XML(COUNT_STYLESHEET))
    count_text = "<n>%d</n>" % POOL_KEYS

    def with_extension(function):
        return k.XSLT(k.XML(POOL_STYLESHEET % "f:lookup(string(@r))"), extensions={("urn:f", "lookup"): function})

    if name == "xslt-xpath":
        transform = with_extension(lambda c, key: find(lookup, k=key))
        return lambda n: (output(transform, doc(n)), expected(n))
    if name == "xslt-parser":
        transform = with_extension(lambda c, key: k.fromstring("<v>%s</v>" % key.replace("k", "v"), shared_parser).text)
        return lambda n: (output(transform, doc(n)), expected(n))
    if name in ("resolver", "resolver-parser"):
        class Lookup(k.Resolver):
            def resolve(self, url, pubid, context):
                if url != "lookup:table":
                    return None
                if name == "resolver":
                    return self.resolve_string(table, context)
                return self.resolve_string(k.tostring(k.fromstring(table, shared_parser)), context)
        parser = k.XMLParser()
        parser.resolvers.add(Lookup())
        transform = k.XSLT(k.XML(POOL_STYLESHEET % "document('lookup:table')//e[@k=current()/@r]/@v", parser))
        return lambda n: (output(transform, doc(n)), expected(n))
    if name in ("read-transformed", "transform-d-and-e"):
        transform = with_extension(lambda c, key: lookup.xpath("string(//e[@k=$k]/@v)", k=key))
        shared_input = doc(7)

        def one(n):
            if n % 2:
                return count_text in str(counting(lookup)), True
            if name == "transform-d-and-e":
                return output(transform, shared_input), expected(7)
            return output(transform, doc(n)), expected(n)
        return one

    if name == "hand-off-reads":
        # each transform's extension function hands reads of the transform's own input (its serialisation, a
        # transform of it with another object) to another thread and waits for them: they go on while it waits
        shared_input = doc(7)
        written = k.tostring(shared_input)
        plain = with_extension(lambda c, key: find(lookup, k=key))

        def handed(work):
            box = []
            helper = threading.Thread(target=lambda: box.append(work()), daemon=True)
            helper.start()
            helper.join(JOIN_SECONDS)
            return box[0] if box else "a hang"

        def handing(c, key):
            read = handed(lambda: k.tostring(shared_input))
            if read != written:
                return "serialised as %r" % read
            other = handed(lambda: output(plain, shared_input))
            return find(lookup, k=key) if other == expected(7) else "transformed as %r" % other
        transform = with_extension(handing)
        return lambda n: (output(transform, shared_input), expected(7))

    if name == "lent-hand-off":
        # an evaluation over a subelement's tree (lent to a document of its own) whose extension function hands a
        # read of the whole document to another thread and waits for it: the read sees the element in its place
        def one(n):
            source = doc(n)
            box = []

            def function(c):
                helper = threading.Thread(target=lambda: box.append(k.tostring(source)), daemon=True)
                helper.start()
                helper.join(JOIN_SECONDS)
                return box[0].decode() if box else "a hang"
            written = k.tostring(source).decode()
            return k.ElementTree(source[n % 5]).xpath("f()", extensions={(None, "f"): function}), written
        return one

    if name == "lent-lookup-hand-off":
        # the same where the class lookup of the evaluation's results hands the read to another thread
        mine = threading.local()  # the evaluation under way on this thread: its document, and what the read gave
        looking = k.XMLParser()
        looking.set_element_class_lookup(reading_lookup(k, mine, "source"))

        def one(n):
            source = k.XML("<d>%s</d>" % "".join("<i r='k%d'><j/></i>" % ((n + j) % POOL_KEYS) for j in range(5)),
                           looking)
            written = k.tostring(source)
            mine.source, mine.read = source, None
            try:
                found = k.ElementTree(source[n % 5]).xpath("*")
            finally:
                mine.source = None
            return (len(found), mine.read or written), (len(source[n % 5]), written)
        return one

    if name == "output-hand-off":
        # an extension element has the templates write into an element of another document; an extension function
        # of those templates hands a read of that document to another thread and waits for it
        class Into(k.XSLTExtension):
            def execute(self, context, self_node, input_node, output_parent):
                self.process_children(context, output_parent=mine.target[0])
        mine = threading.local()  # this thread's target document

        def handing(c):
            box, target = [], mine.target
            helper = threading.Thread(target=lambda: box.append(k.tostring(target)), daemon=True)
            helper.start()
            helper.join(JOIN_SECONDS)
            return box[0].decode() if box else "a hang"
        transform = k.XSLT(k.XML(
            '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:t="urn:t" '
            'extension-element-prefixes="t"><xsl:template match="/"><o><t:into><xsl:value-of select="t:f()"/>'
            '</t:into></o></xsl:template></xsl:stylesheet>'),
            extensions={("urn:t", "into"): Into(), ("urn:t", "f"): handing})

        def one(n):
            mine.target = k.XML("<d n='%d'><i/></d>" % n)
            transform(doc(n))
            return k.tostring(mine.target), ('<d n="%d"><i>&lt;d n="%d"&gt;&lt;i/&gt;&lt;/d&gt;</i></d>' % (n, n)).encode()
        return one

    if name == "event-lookup-hand-off":
        # an event-collecting parse whose class lookup hands a read of the partial document to another thread and
        # waits for it: the lookups run once the chunk has given the document back
        mine = threading.local()  # this thread's partial document, and what the read gave
        handing = reading_lookup(k, mine, "root")

        def one(n):
            items = "".join("<i r='k%d'/>" % ((n + j) % POOL_KEYS) for j in range(5))
            parser = k.XMLPullParser(events=("start",))
            parser.set_element_class_lookup(handing)
            read = parse_in_two(mine, parser, "<d n='%d'>" % n, items + "</d>")
            return read, k.tostring(k.XML("<d n='%d'>%s</d>" % (n, items)))
        return one

    if name == "event-log-hand-off":
        # a recovering event-collecting parse whose log handler (this thread's global log) hands a read of the
        # partial document to another thread and waits for it: the entries reach it once the chunk is parsed
        mine = threading.local()  # this thread's partial document, and what the read gave

        class Handler(logging.Handler):
            def emit(self, record):
                read_once(k, mine, "root")
        logger = logging.getLogger("krux.fuzz.event-log.%x" % id(mine))
        logger.propagate = False
        logger.setLevel(logging.DEBUG)
        logger.addHandler(Handler())

        def one(n):
            k.use_global_python_log(k.PyErrorLog(logger=logger))  # (this thread's)
            items = "".join("<i r='k%d'/>" % ((n + j) % POOL_KEYS) for j in range(5))
            parser = k.XMLPullParser(events=("start",), recover=True)
            # (a mismatched end tag, which the parse recovers from)
            read = parse_in_two(mine, parser, "<d n='%d'>" % n, items + "<x></y></x></d>")
            return read, k.tostring(k.XML("<d n='%d'>%s<x/></d>" % (n, items)))
        return one

    def element_xpath(n):
        key = "k%d" % (n % POOL_KEYS)
        if n % 2:
            return find(lookup, k=key), "v%d" % (n % POOL_KEYS)
        got = doc(n).xpath("f(string(//i[1]/@r))", extensions={(None, "f"): lambda c, r: find(lookup, k=r)})
        return got, "v%d" % (n % POOL_KEYS)
    return element_xpath


POOL_PROGRAMS = ["xslt-xpath", "xslt-parser", "resolver", "resolver-parser", "read-transformed",
                 "transform-d-and-e", "element-xpath", "hand-off-reads", "lent-hand-off", "lent-lookup-hand-off",
                 "output-hand-off", "event-lookup-hand-off", "event-log-hand-off"]


def run_pool(ctx):
    from concurrent.futures import ThreadPoolExecutor
    name = ctx.choice(POOL_PROGRAMS)
    workers = ctx.choice([4, 8])
    count = ctx.choice([20, 60, 150])
    ctx.log("pool program %s: %d operations in %d threads" % (name, count, workers))
    one = pool_program(ctx, name)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    pool = ThreadPoolExecutor(workers)
    try:
        futures = [pool.submit(one, n) for n in range(count)]
        for n, future in enumerate(futures):
            try:
                got, expected = future.result(timeout=JOIN_SECONDS)
            except TimeoutError:
                ctx.fail("hang", "pool program %s: operation %d never finished" % (name, n))
                return
            except MemoryError:
                raise  # (with one of libxml2's allocations failing, the thread that met it tells)
            except Exception as exc:
                ctx.fail("exception", "pool program %s, operation %d: %r" % (name, n, exc))
                return
            if got != expected:
                ctx.fail("mismatch", "pool program %s, operation %d: %r instead of %r" % (name, n, got, expected))
                return
    finally:
        sys.setswitchinterval(old)
        pool.shutdown(wait=False, cancel_futures=True)


# ---- turns: threads that take a document alone again and again beside a reader ------------------------------

TURN_PROBES = 30
TURN_SECONDS = 10  # loops still going after this long end: a reader still waiting then was shut out by them
TURN_DTD = "<!ELEMENT r (s, s, s)><!ELEMENT s (x*)><!ELEMENT x EMPTY>"


def run_turns(ctx):
    """Two or three threads take one document alone again and again (XPath or a transform of a subelement, a
    whole-document DTD validation) until a reader in this thread has read it TURN_PROBES times: each read must
    be served while the loops still go on, not once they end."""
    import time
    k = ctx.k
    root = k.XML("<r>" + "<s><x/><x/></s>" * 3 + "</r>")
    alone = ctx.choice(["lend", "transform", "dtd", "mixed"])
    loopers = ctx.choice([2, 3])
    probe = ctx.choice(["tostring", "c14n", "xpath", "tag"])
    ctx.log("turns: %d threads %s beside a reader's %s" % (loopers, alone, probe))
    dtd = k.DTD(io.StringIO(TURN_DTD))
    transform = k.XSLT(k.XML(COUNT_STYLESHEET))
    steps = {"lend": lambda n: k.ElementTree(root[n % 3]).xpath("count(x)"),
             "transform": lambda n: transform(root[n % 3]),
             "dtd": lambda n: dtd.validate(root)}
    probes = {"tostring": lambda: k.tostring(root), "c14n": lambda: k.tostring(root, method="c14n"),
              "xpath": lambda: root.xpath("count(//x)"), "tag": lambda: root[0].tag}
    done = threading.Event()
    until = time.monotonic() + TURN_SECONDS
    problems = []
    ran_out = []

    def loop(n):
        step = steps[alone] if alone != "mixed" else list(steps.values())[n % 3]
        try:
            while not done.is_set() and time.monotonic() < until:
                step(n)
        except MemoryError as exc:
            ran_out.append(exc)
        except Exception as exc:
            problems.append("thread %d, %s: %r" % (n, alone, exc))
    threads = [threading.Thread(target=loop, args=(n,), daemon=True) for n in range(loopers)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(TURN_PROBES):
            probes[probe]()
            time.sleep(0.001)  # the loops go on between two reads
    finally:
        went_on = [thread.is_alive() for thread in threads]
        done.set()
        for thread in threads:
            thread.join(JOIN_SECONDS)
    if problems:
        ctx.fail("exception", problems[0])
    elif ran_out:
        raise ran_out[0]  # (the reader's threads ended early: whether the reader was served does not tell)
    elif not all(went_on):
        ctx.fail("starved", "the reader's %s was served only once the loops of %s ended (%d s)"
                 % (probe, alone, TURN_SECONDS))


# ---- names: threads that parse into their dictionaries while others use those threads' documents ------------

NAMES_XSD = """<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"><xs:complexType><xs:sequence>
<xs:element name="c" minOccurs="0" maxOccurs="unbounded"><xs:complexType><xs:attribute name="id" type="xs:ID"/>
<xs:attribute name="ref" type="xs:IDREF"/><xs:attribute name="k" default="d"/></xs:complexType></xs:element>
</xs:sequence></xs:complexType></xs:element></xs:schema>"""
NAMES_RNG = """<element name="r" xmlns="http://relaxng.org/ns/structure/1.0"
datatypeLibrary="http://www.w3.org/2001/XMLSchema-datatypes"><zeroOrMore><element name="c"><attribute name="id">
<data type="ID"/></attribute><optional><attribute name="ref"><data type="IDREF"/></attribute></optional><empty/>
</element></zeroOrMore></element>"""
NAMES_DTD = "<!ELEMENT r (c*)><!ELEMENT c EMPTY><!ATTLIST c id ID #REQUIRED ref IDREF #IMPLIED>"


def names_validator(k, kind):
    """A validator whose checks file the ID and IDREF values they meet in the document's dictionary."""
    if kind == "dtd":
        return k.DTD(io.StringIO(NAMES_DTD))
    if kind == "rng":
        return k.RelaxNG(k.XML(NAMES_RNG))
    return k.XMLSchema(k.XML(NAMES_XSD), attribute_defaults=kind == "xsd-defaults")


def run_names(ctx):
    """A parse writes its thread's name dictionary with the GIL released while the other threads parse with a
    shared parser, search and edit a document of the parsing thread, and feed a push parser it started."""
    k = ctx.k
    shared = k.XMLParser()
    k.XML("<first/>", shared)
    rounds = ctx.choice([5, 20, 60])
    width = ctx.choice([50, 400, 2000])
    if UNDER_TSAN:
        width = min(width, TSAN_NAMES_WIDTH)
    edits = ctx.choice(["SubElement", "set", "tag", "renames", "none"])
    # the user thread also processes XIncludes (new names) in documents of the first parsing thread, holding its
    # dictionary, while that thread's transforms free the documents their document() calls loaded into it
    includes = ctx.chance(0.5)
    # the user thread validates documents of the first parsing thread; the thread whose push parse it feeds
    # compiles schemas (their components' ids go into that thread's dictionary)
    validating = ctx.choice(["none", "xsd", "xsd-defaults", "rng", "dtd"])
    # a thread that ends while the user thread edits its document and another feeds its push parse
    ending = ctx.chance(0.5)
    ctx.log("names: %d rounds of %d names, edits %s%s, validator %s%s" % (
        rounds, width, edits, ", includes" if includes else "", validating, ", a thread ends" if ending else ""))
    box = {}
    validator = None if validating == "none" else names_validator(k, validating)
    checked = min(width, 400)
    if includes:
        box["included"] = []
        for i in range(rounds):
            path = os.path.join(ctx.tmpdir, "names-inc%d.xml" % i)  # (the worker's own directory)
            with open(path, "w") as f:
                f.write("<inc>" + "".join("<i%d_%d/>" % (i, j) for j in range(width)) + "</inc>")
            box["included"].append(path)

        class Loads(k.Resolver):
            def resolve(self, url, pubid, context):
                return self.resolve_string("<l>" + "".join("<l_%s_%d/>" % (os.path.basename(url)[:-4], j)
                                                          for j in range(width)) + "</l>", context)

        loading = k.XMLParser()
        loading.resolvers.add(Loads())
        box["transform"] = k.XSLT(k.XML(
            '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
            '<xsl:param name="n"/><xsl:template match="/"><o><xsl:copy-of select="document(concat($n, \'.xml\'))"/>'
            '</o></xsl:template></xsl:stylesheet>', loading))
    go = threading.Barrier(4, timeout=JOIN_SECONDS)
    problems = []
    ran_out = []  # MemoryErrors the threads met (with one of libxml2's allocations failing): the case's outcome

    def stopping_at_memory_error(work):
        """work, for a thread that stops at a MemoryError: noted, and the start let go of (a thread that never
        reaches it keeps the others from it; those then stop there too)."""
        def run(*args):
            try:
                work(*args)
            except MemoryError as exc:
                ran_out.append(exc)
                go.abort()
            except threading.BrokenBarrierError:
                if not ran_out:
                    raise
        return run

    def check(what, got, expected):
        if got != expected and not problems:
            problems.append("%s: %r instead of %r" % (what, got, expected))

    ender_made = threading.Event()

    def ender():
        # its thread's state, with its dictionary's hold, goes while the others use what it made
        try:
            box["ended"] = k.XML("<ended/>")
            box["ended-pushed"] = k.XMLParser()
            box["ended-pushed"].feed("<e>")
        finally:
            ender_made.set()
        for i in range(3):
            k.XML("<r>" + "".join("<n%d_%d/>" % (i, j) for j in range(width)) + "</r>")

    def parser_thread(w):
        if w == 0:
            box["home"] = k.XML("<home><x/></home>")  # in this thread's dictionary
            box["includers"] = [k.XML('<r xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="%s"/></r>'
                                      % path) for path in box.get("included", [])]
            box["checked"] = [k.XML("<r>%s</r>" % "".join('<c id="v%d_%d" ref="v%d_0"/>' % (i, j, i)
                                                          for j in range(checked)))
                              for i in range(min(rounds, 5))] if validator else []
        elif w == 1:
            box["pushed"] = k.XMLParser()
            box["pushed"].feed("<p>")  # the push parse keeps this thread's dictionary
        elif w == 2 and ending:
            box["ender"] = threading.Thread(target=stopping_at_memory_error(ender), daemon=True)
            box["ender"].start()
            ender_made.wait(JOIN_SECONDS)
        go.wait()
        for i in range(rounds):
            tags = ["w%d_%d_%d" % (w, i, j) for j in range(width)]
            root = k.XML("<r>" + "".join("<%s/>" % t for t in tags) + "</r>", shared if i % 2 else None)
            check("parsed names", [el.tag for el in root], tags)
            if w == 0 and includes:
                out = box["transform"](k.XML("<s/>"), n="'t%d'" % i)
                check("loaded names", [el.tag for el in out.getroot()[0]][:2], ["l_t%d_0" % i, "l_t%d_1" % i][:width])
            if w == 1 and validator:
                schema = k.XMLSchema(k.XML('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">%s</xs:schema>'
                                           % "".join('<xs:element name="s%d" id="s%d_%d" type="xs:string"/>' % (j, i, j)
                                                     for j in range(checked))))
                check("compiled schema", schema.validate(k.XML("<s0>x</s0>")), True)
            if w == 2 and ending:
                box["ended-pushed"].feed("".join("<f%d_%d/>" % (i, j) for j in range(width)))

    def user_thread():
        go.wait()
        home = box["home"]
        for i in range(rounds * 5):
            found = home.find("x") if i % 2 else next(home.iter("x"), None)
            check("find", found is not None and found.tag, "x")
            name = "e%d" % i
            if edits == "SubElement":
                check("SubElement", k.SubElement(home, name).tag, name)
            elif edits == "set":
                home.set(name, "v")
                check("set", home.get(name), "v")
            elif edits == "tag":
                home[-1].tag = name
                check("tag", home[-1].tag, name)
                home[-1].tag = "x"
            elif edits == "renames":  # a few names again and again: those the document kept go in beside the parse
                name = "r%d" % (i % 3)
                home[-1].tag = name
                check("renames", home[-1].tag, name)
                home[-1].tag = "x"
        for i in range(rounds):
            box["pushed"].feed("<q%d/>" % i)
            if includes:
                including = box["includers"][i]
                including.getroottree().xinclude()
                check("included names", [el.tag for el in including[0]][:2], ["i%d_0" % i, "i%d_1" % i][:width])
            if validator:
                doc = box["checked"][i % len(box["checked"])]
                check("verdict", validator.validate(doc), True)
            if ending:
                box["ended"].set("e%d" % i, "v")  # (its thread may be ending right then)
                check("ended document", box["ended"].get("e%d" % i), "v")

    threads = [threading.Thread(target=stopping_at_memory_error(parser_thread), args=(w,), daemon=True)
               for w in range(3)]
    for thread in threads:
        thread.start()
    try:
        stopping_at_memory_error(user_thread)()
    except threading.BrokenBarrierError:
        if not ran_out:
            ctx.fail("hang", "a thread never reached the start")
    for thread in threads:
        thread.join(JOIN_SECONDS)
    if ending and "ender" in box:
        box["ender"].join(JOIN_SECONDS)
        threads.append(box["ender"])
    if any(thread.is_alive() for thread in threads):
        faulthandler.dump_traceback(all_threads=True)
        ctx.fail("hang", "threads sharing name dictionaries never finished")
        return
    if ran_out:
        raise ran_out[0]  # (the threads stopped early: what they built is not whole)
    if problems:
        ctx.fail("mismatch", problems[0])
    box["pushed"].feed("</p>")
    check("pushed names", [el.tag for el in box["pushed"].close()], ["q%d" % i for i in range(rounds)])
    if ending:
        box["ended-pushed"].feed("</e>")
        check("names fed to an ended thread's parse", [el.tag for el in box["ended-pushed"].close()],
              ["f%d_%d" % (i, j) for i in range(rounds) for j in range(width)])
    if problems:
        ctx.fail("mismatch", problems[0])
    for root in [box["home"]] + box["checked"] + ([box["ended"]] if ending else []):
        check_structure(ctx, root)
        check_xml_output(ctx, root, "xml")


def run(ctx):
    from krux import rovevarir
    k = ctx.k
    if ctx.chance(0.2):
        run_pool(ctx)
        return
    if ctx.chance(0.1):
        run_names(ctx)
        return
    if ctx.chance(0.1):
        run_turns(ctx)
        return
    docs = Documents(ctx)
    objectified = rovevarir.fromstring("<r>" + "<leaf>x</leaf>tail" * ctx.choice([2, 30]) + "</r>")
    plans = []
    for t in range(ctx.choice([2, 3, 4])):
        plans.append([make_operation(ctx, docs, objectified) for _ in range(ctx.choice([3, 10, 25]))])
    for t, plan in enumerate(plans):
        ctx.log("thread %d: %s" % (t, "; ".join(what for what, _ in plan)))
    problems = []
    ran_out = []  # MemoryErrors the threads met: the case's outcome where nothing else went wrong
    start = threading.Barrier(len(plans))

    def work(t, plan):
        try:
            start.wait(JOIN_SECONDS)
        except threading.BrokenBarrierError:
            pass
        for what, step in plan:
            try:
                step()
            except (ValueError, TypeError, IndexError, AttributeError) as exc:
                if isinstance(exc, UnicodeError):
                    problems.append("thread %d, %s: %r" % (t, what, exc))
                    return
                # refusals of the API (an ancestor into its descendant, an entity's text ...)
            except RuntimeError as exc:
                if not is_guard_refusal(exc):
                    problems.append("thread %d, %s: %r" % (t, what, exc))
                    return
            except AssertionError as exc:
                if not str(exc).startswith("cannot move an XInclude"):  # a marker an XInclude left, as picked
                    problems.append("thread %d, %s: %r" % (t, what, exc))
                    return
            except k.Error:
                pass  # what the library refuses in a document (a name the encoding lacks ...), or the guard
            except MemoryError as exc:  # (with one of libxml2's allocations failing: the thread stops there)
                ran_out.append(exc)
                return
            except Exception as exc:
                problems.append("thread %d, %s: %r" % (t, what, exc))
                return

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)  # switch often: the threads' operations overlap
    try:
        threads = [threading.Thread(target=work, args=(t, plan), daemon=True) for t, plan in enumerate(plans)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(JOIN_SECONDS)
    finally:
        sys.setswitchinterval(old)
    stuck = [t for t, thread in enumerate(threads) if thread.is_alive()]
    if stuck:
        faulthandler.dump_traceback(all_threads=True)  # where each stuck thread waits, for the finding's log
        ctx.fail("hang", "threads %s never finished: they wait for each other" % stuck)
    if problems:
        ctx.fail("exception", problems[0])
    if ran_out:
        for root in docs.roots:
            check_structure(ctx, root)  # what the other threads and the failure left is sound
        raise ran_out[0]
    for root in docs.roots:
        check_structure(ctx, root)
        check_xml_output(ctx, root, "xml")
    # iterating an objectified element gives its same-named siblings, not its children: output only
    check_xml_output(ctx, objectified, "xml")
