"""Parse events: iterparse over mutated streams (random events, tag filters, chunk sizes, recovery, HTML),
with elements cleared, earlier siblings dropped and open elements moved into other documents during the
iteration; XMLPullParser and HTMLPullParser fed random chunks; parser targets (TreeBuilder and a Python
object). The events must be those that iterwalk reports on the tree that the feed parser builds from the
same chunks, events read in pieces must be the events read at once, and so must the events and errors of the
same pieces fed again with memory laid out otherwise, a target must see the tree that parsing builds, and what
a parse adds below a moved element must read and write out right once the parse is gone."""
import contextlib
import gc
import io

from checks import check_structure, check_xml_output, churn, kind_of, tree_form
from targets.liveness import test_module
from targets.parse import chunks

# the documents open elements are moved into: one with nothing in scope, one that binds the prefixes and the
# default namespace the input may use otherwise
MOVED_INTO = ['<o/>', '<o xmlns="urn:o" xmlns:p="urn:p" xml:lang="x"/>']
# the documents a root is moved into at its start: one with nothing in scope, one that declares entities of names
# the inputs use otherwise
MOVED_ROOT_INTO = ['<o/>', '<!DOCTYPE o [<!ENTITY e "other"><!ENTITY x "other"><!ENTITY ent "&lt;other/&gt;">]><o/>']

ALL_EVENTS = ("start", "end", "start-ns", "end-ns", "comment", "pi")
EVENT_SETS = [("end",), ("start", "end"), ALL_EVENTS, ("start",), ("start", "end", "comment", "pi"),
              ("start-ns", "end-ns", "end")]
XML_OPTIONS = {"remove_blank_text": [False, True], "remove_comments": [False, True],
               "remove_pis": [False, True], "strip_cdata": [True, False], "resolve_entities": ["internal", False],
               "recover": [False, False, True], "huge_tree": [False, True], "collect_ids": [True, False]}
HTML_OPTIONS = {"remove_blank_text": [False, True], "remove_comments": [False, True],
                "remove_pis": [False, True]}


def event_form(k, event, value):
    """What an event says, without the identity of the objects."""
    if event in ("start", "end"):
        return (event, value.tag if isinstance(value.tag, str) else kind_of(k, value))
    if event == "start-ns":
        return (event, tuple(value))
    if event == "end-ns":
        return (event, None)
    if event == "pi":
        return (event, value.target, value.text)
    return (event, value.text)


def random_options(ctx, html):
    table = HTML_OPTIONS if html else XML_OPTIONS
    options = {name: ctx.choice(values) for name, values in table.items() if ctx.chance(0.3)}
    if html and ctx.html_encoding:
        options["encoding"] = ctx.html_encoding
    if options.get("recover"):
        ctx.case_fact("lenient")
    return options


def feed_parser(ctx, html, options, pieces):
    """The feed parser's tree (root) for the pieces, or (None, exception)."""
    k = ctx.k
    parser = (k.HTMLParser if html else k.XMLParser)(**options)
    try:
        for piece in pieces:
            parser.feed(piece)
        return parser.close(), None
    except (k.XMLSyntaxError, k.ParserError) as e:
        return None, e


def tag_filter(ctx, root, html):
    k = ctx.k
    if not ctx.chance(0.3) or root is None:
        return None
    tags = sorted({e.tag for e in root.iter(k.Element)})
    tag = ctx.choice(tags + ["*", "{*}*", "{}*", "nope"])
    if ctx.chance(0.2):
        return [tag, ctx.choice(tags)]
    return tag


def holds(data, text):
    """Whether the input holds text as UTF-8 (or ASCII) or as UTF-16 or UTF-32 of either byte order."""
    return any(text.encode(codec) in data for codec in ("utf-8", "utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be"))


def note_xml_input(ctx, data):
    """Input that is not plain UTF-8: decoding it is where entry points have differed."""
    head = data[:200].lower()
    try:
        data.decode("utf-8")
        utf8 = True
    except UnicodeDecodeError:
        utf8 = False
    if (not utf8 or data[:2] in (b"\xff\xfe", b"\xfe\xff") or b"\x00" in data[:4]
            or (b"encoding=" in head and not any(e in head for e in (b"utf-8", b"utf8")))):
        ctx.case_fact("non-utf8-input")


def note_html_quirks(ctx, data):
    """Facts about HTML input that libxml2's HTML parser reports in ways a tree does not show."""
    k = ctx.k
    parser = k.HTMLParser(encoding=ctx.html_encoding)
    try:
        k.HTML(data, parser)
    except (k.XMLSyntaxError, k.ParserError):
        return
    messages = " ".join(e.message for e in parser.error_log)
    if "Couldn't find end of Start Tag" in messages:
        # libxml2 drops the element's name from its stack without an end event
        ctx.case_fact("html-start-tag-cut")
    try:
        if restarts(k.HTML(data, k.HTMLParser(target=Recorder(), encoding=ctx.html_encoding))):
            ctx.case_fact("html-second-root")  # content after </html>: the tree nests the second root
    except (k.XMLSyntaxError, k.ParserError):
        pass


def move_open(ctx, element, moved):
    """Moves an element whose start event just came, still open, into a document of its own: libxml2 goes
    on building below it there."""
    other = ctx.k.fromstring(ctx.choice(MOVED_INTO))
    ctx.log(f"move the open {element.tag!r} into {other.tag!r}")
    other.append(element)
    moved.append(other)


def check_moved(ctx, html, moved, parsed):
    """The documents open elements were moved into, once the parse and its document are gone: nothing in
    them may still read through the parse's document (its XML namespace, its entity declarations), and what
    a parse of well-formed input added there writes out as it reads (an element in no namespace below
    a default namespace of the new document stays in none)."""
    gc.collect()
    churn(ctx.k)
    for other in moved:
        check_structure(ctx, other)
        if parsed and not html:
            check_xml_output(ctx, other.getroottree(), "xml")


@contextlib.contextmanager
def descending_blocks(k):
    """libxml2's blocks for the body each below all earlier ones, also the new place of one that grows, where the
    build's test module has that mode (its fm_descending): code that compares an address with one of a block that
    has since moved then takes the branch that a plain run takes only now and then."""
    kt = test_module(k)
    if kt is None or not hasattr(kt, "fm_descending"):
        yield
        return
    before = kt.fm_descending(True)
    try:
        yield
    finally:
        kt.fm_descending(before)


def check_iterparse(ctx, html):
    k = ctx.k
    data = ctx.data
    options = random_options(ctx, html)
    events = ctx.choice(EVENT_SETS)
    chunk_size = ctx.choice([1, 7, 64, 1024, 32768]) if len(data) < 20000 else ctx.choice([1024, 32768])
    pieces = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)] or [b""]
    reference, error = feed_parser(ctx, html, options, pieces)
    tag = tag_filter(ctx, reference, html)
    clear = ctx.choice([None, None, "clear-end", "drop-previous", "clear-start", "move-start"])
    ctx.log(f"iterparse(events={events}, tag={tag!r}, html={html}, chunk_size={chunk_size}, {options}) "
            f"with {clear}")
    got = []
    moved = []
    kwargs = dict(options, html=html) if html else dict(options)
    if tag is not None:
        kwargs["tag"] = tag
    iterator = None
    with ctx.tolerate(k.XMLSyntaxError, k.ParserError) as t:
        iterator = k.iterparse(io.BytesIO(data), events=events, chunk_size=chunk_size, **kwargs)
        for event, value in iterator:
            got.append(event_form(k, event, value))
            if clear == "clear-end" and event == "end" and ctx.chance(0.5):
                value.clear()
            elif clear == "clear-start" and event == "start" and ctx.chance(0.3):
                value.clear()
            elif clear == "move-start" and event == "start" and ctx.chance(0.3):
                move_open(ctx, value, moved)
            elif clear == "drop-previous" and event == "end":
                parent = value.getparent()
                while parent is not None and value.getprevious() is not None:
                    del parent[0]
    if moved:
        iterator = value = None  # the parse's document goes with them
        check_moved(ctx, html, moved, t.caught is None and not options.get("recover"))
    if (t.caught is None) != (error is None):
        ctx.fail("divergence", f"iterparse {'raised ' + repr(t.caught) if t.caught else 'worked'}, the feed "
                               f"parser with the same chunks {'raised ' + repr(error) if error else 'worked'}")
    if t.caught is not None or reference is None:
        return
    if options.get("recover"):
        # a recovering parse may report elements that it then leaves out of the tree (a start tag broken
        # by an error): the events need only be balanced
        check_balanced(ctx, got, events, tag)
        return
    expected = [event_form(k, e, v) for e, v in k.iterwalk(reference.getroottree(), events=events, tag=tag)]
    if holds(data, "<!ENTITY"):
        return  # the elements of entity content have no parse events
    if holds(data, "<!DOCTYPE") and ("comment" in events or "pi" in events):
        return  # comments and PIs of the document type declaration have events, and no place in the tree
    if html and (max_depth(reference) >= 255 or ctx.facts & {"html-start-tag-cut", "html-second-root"}):
        ctx.fact("html-quirk")
        check_balanced(ctx, got, events, tag)
        return  # see check_targets
    if got != expected:
        i = next((n for n, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
        if clear == "clear-start" and [local_name(e) for e in got] == [local_name(e) for e in expected]:
            ctx.fail("mismatch", f"an element parsed into an open element cut out of the tree loses its "
                                 f"namespace: {got[i]} against {expected[i]}")
        ctx.fail("mismatch", f"iterparse gives {len(got)} events, iterwalk over the parsed tree "
                             f"{len(expected)}; at {i}: {got[i:i + 3]} against {expected[i:i + 3]}")
    root = iterator.root if iterator is not None else None
    if clear is None:
        if root is None or tree_form(k, root) != tree_form(k, reference):
            ctx.fail("mismatch", "iterparse's root differs from the feed parser's tree")
    elif root is not None:
        check_structure(ctx, root)
        if not html and not options.get("recover"):
            check_xml_output(ctx, root.getroottree(), "xml")


def local_name(event):
    if event[0] in ("start", "end") and isinstance(event[1], str):
        return (event[0], event[1].rsplit("}", 1)[-1])
    return event


def check_balanced(ctx, got, events, tag):
    """Start and end events nest."""
    if tag is not None or "start" not in events or "end" not in events:
        return
    stack = []
    for i, event in enumerate(got):
        if event[0] == "start":
            stack.append(event[1])
            if len(stack) >= 255:
                ctx.fact("deep")
                return  # the parser stops at 256 levels (without huge_tree)
        elif event[0] == "end":
            if not stack or stack.pop() != event[1]:
                ctx.fail("mismatch", f"event {i} {event} ends what no start event began")
    if stack:
        ctx.fail("mismatch", f"iterparse left {stack[-3:]} without end events")


def check_pull_parser(ctx, html):
    """Events read after every random chunk are the events read after feeding everything at once."""
    k = ctx.k
    data = ctx.data
    options = random_options(ctx, html)
    events = ctx.choice(EVENT_SETS)
    cls = k.HTMLPullParser if html else k.XMLPullParser
    pieces = chunks(ctx, data)
    ctx.log(f"{cls.__name__}(events={events}, {options}) fed {len(pieces)} pieces")
    if options.get("remove_blank_text"):
        ctx.fact("remove-blank-text")

    def run(parts, read_often, moved=None):
        parser = cls(events=events, **options)
        seen = []
        try:
            for part in parts:
                parser.feed(part)
                if read_often:
                    for e, v in parser.read_events():
                        seen.append(event_form(k, e, v))
                        if moved is not None and e == "start" and ctx.chance(0.3):
                            move_open(ctx, v, moved)
            root = parser.close()
        except (k.XMLSyntaxError, k.ParserError) as e:
            seen.extend(event_form(k, e2, v) for e2, v in parser.read_events())
            return seen, None, e
        seen.extend(event_form(k, e, v) for e, v in parser.read_events())
        return seen, root, None

    whole, whole_root, whole_error = run([data], False)
    pieced, pieced_root, pieced_error = run(pieces, True)
    # the same pieces again, after other objects were made and dropped and with libxml2's blocks laid out otherwise:
    # the same events and the same error, or the answer depends on where memory happens to be
    churn(k)
    with descending_blocks(k):
        again, _, again_error = run(pieces, True)
    if again != pieced or repr(again_error) != repr(pieced_error):
        i = next((n for n, (a, b) in enumerate(zip(pieced, again)) if a != b), min(len(pieced), len(again)))
        ctx.fail("divergence", f"{cls.__name__} fed the same pieces again gives other events or errors: "
                               f"{len(pieced)} events, {pieced_error!r}, against {len(again)}, {again_error!r}; "
                               f"at {i}: {pieced[i:i + 3]} against {again[i:i + 3]}")
    if (whole_error is None) != (pieced_error is None):
        if pieced_error is not None and "Unfinished System or Public ID" in str(pieced_error):
            ctx.fact("doctype-literal-split")
        ctx.fail("divergence", f"{cls.__name__} fed at once {'raised ' + repr(whole_error) if whole_error else 'worked'}"
                               f", in pieces {'raised ' + repr(pieced_error) if pieced_error else 'worked'}")
    if whole_error is not None:
        return
    if whole != pieced:
        i = next((n for n, (a, b) in enumerate(zip(whole, pieced)) if a != b), min(len(whole), len(pieced)))
        ctx.fail("divergence", f"{cls.__name__} gives other events fed in pieces: {len(whole)} against "
                               f"{len(pieced)}; at {i}: {whole[i:i + 3]} against {pieced[i:i + 3]}")
    if (whole_root is None) != (pieced_root is None) or (
            whole_root is not None and tree_form(k, whole_root) != tree_form(k, pieced_root)):
        ctx.fail("divergence", f"{cls.__name__} builds another tree when fed in pieces")
    if (not html and whole_root is not None and len(data) < 4000 and not options.get("recover")
            and not options.get("remove_blank_text") and ctx.chance(0.2)):
        check_moved_root(ctx, cls, options, whole_root)
    if ctx.chance(0.3) and "start" in events:
        moved = []
        got, _, moved_error = run(pieces, True, moved)
        if got != pieced:
            ctx.fail("divergence", f"{cls.__name__} gives other events when open elements move into other "
                                   f"documents")
        check_moved(ctx, html, moved, moved_error is None and not options.get("recover"))


def check_moved_root(ctx, cls, options, whole_root):
    """Fed one byte at a time with its root moved into another document at its start event (libxml2 builds
    everything below it there), the root reads as the root parsed at once once the parse is gone: the same
    canonical form, entity references read as their text."""
    k = ctx.k
    into = ctx.choice(MOVED_ROOT_INTO)
    ctx.log(f"{cls.__name__}(events=('start',), {options}) fed one byte at a time, its root moved into {into!r}")
    other = k.fromstring(into, k.XMLParser(resolve_entities=False))
    parser = cls(events=("start",), **options)
    root = None
    try:
        for i in range(len(ctx.data)):
            parser.feed(ctx.data[i:i + 1])
            for _, element in parser.read_events():
                if root is None:
                    root = element
                    other.append(root)
        parser.close()
    except (k.XMLSyntaxError, k.ParserError) as error:
        ctx.fail("divergence", f"{cls.__name__} fed one byte at a time with its root moved raised {error!r}, "
                               f"fed at once it worked")
        return
    del parser
    gc.collect()
    churn(k)
    check_structure(ctx, other)
    if root is None:
        return
    try:
        want = k.tostring(whole_root, method="c14n")
    except k.C14NError:
        return  # (a reference to an external entity never loaded has no text to compare)
    try:
        got = k.tostring(root, method="c14n")
    except k.C14NError as error:
        got = "C14NError: %s" % error
    if got != want:
        ctx.fail("mismatch", f"the root moved into another document at its start reads {got[:300]!r}, parsed at "
                             f"once {want[:300]!r}")


class Recorder:
    """A parser target that writes down every call, data merged."""

    def __init__(self):
        self.events = []

    def _add(self, event):
        self.events.append(event)

    def start(self, tag, attrib, nsmap=None):
        self._add(("start", tag, sorted(dict(attrib).items())))

    def end(self, tag):
        self._add(("end", tag))

    def data(self, text):
        if self.events and self.events[-1][0] == "data":
            self.events[-1] = ("data", self.events[-1][1] + text)
        else:
            self._add(("data", text))

    def comment(self, text):
        self._add(("comment", text))

    def pi(self, target, data=None):
        self._add(("pi", target, data or ""))

    def doctype(self, name, public_id, system_url):
        self.doctype_seen = (name, public_id, system_url)

    def close(self):
        return self.events


def tree_events(k, root):
    """The calls a parser target receives for the document of root, from the tree."""
    out = []

    def data(text):
        if text is None:  # (an empty text, of an empty CDATA section, is data(''))
            return
        if out and out[-1][0] == "data":
            out[-1] = ("data", out[-1][1] + text)
        else:
            out.append(("data", text))

    top = list(root.itersiblings(preceding=True))[::-1] + [root] + list(root.itersiblings())
    stack = [(n, False) for n in reversed(top)]
    while stack:
        node, closing = stack.pop()
        kind = kind_of(k, node)
        if closing:
            out.append(("end", node.tag))
            if node is not root and node.getparent() is not None:
                data(node.tail)
            continue
        if kind == "element":
            out.append(("start", node.tag, sorted(node.items())))
            data(node.text)
            stack.append((node, True))
            stack.extend((c, False) for c in reversed(list(node)))
            continue
        if kind == "comment":
            out.append(("comment", node.text or ""))
        elif kind == "pi":
            out.append(("pi", node.target, node.text or ""))
        elif kind == "entity":
            return None
        if node.getparent() is not None:
            data(node.tail)
    return out


def valueless(rows):
    """Attribute values that repeat the attribute's name as "": libxml2's HTML tree builder gives a boolean
    attribute written without a value (<script defer>) its name as value, a target receives none."""
    out = []
    for row in rows:
        for i, part in enumerate(row):
            if isinstance(part, list) and part and isinstance(part[0], tuple):
                row = row[:i] + ([(n, "" if v == n else v) for n, v in part],) + row[i + 1:]
        out.append(row)
    return out


def local_part(name):
    """The name as libxml2's HTML tree builder keeps it: without the prefix of a prefix:local name."""
    i = name.find(":")
    return name[i + 1:] if 0 < i < len(name) - 1 else name


def restarts(calls):
    """Whether a second element starts at the top level."""
    depth = tops = 0
    for call in calls:
        if call[0] == "start":
            tops += depth == 0
            depth += 1
        elif call[0] == "end":
            depth -= 1
    return tops > 1


def max_depth(root):
    deepest = 0
    stack = [(root, 1)]
    while stack:
        node, depth = stack.pop()
        deepest = max(deepest, depth)
        stack.extend((c, depth + 1) for c in node)
    return deepest


def inside_root(calls):
    """The calls without text outside the root element (which a tree has no place for)."""
    out = []
    depth = 0
    for call in calls:
        if call[0] == "start":
            depth += 1
        elif call[0] == "end":
            depth -= 1
        elif call[0] == "data" and depth == 0:
            continue
        out.append(call)
    return out


def check_targets(ctx, html):
    """TreeBuilder builds the parse's tree; a Python target receives the tree's events."""
    k = ctx.k
    data = ctx.data
    cls = k.HTMLParser if html else k.XMLParser
    options = random_options(ctx, html)
    options.pop("recover", None)
    options.pop("resolve_entities", None)  # entity references are no target events
    options.pop("remove_blank_text", None)  # a target sees all text
    ctx.log(f"targets with {cls.__name__}({options})")
    try:
        reference = (k.HTML if html else k.XML)(data, cls(**options))
        error = None
    except (k.XMLSyntaxError, k.ParserError) as e:
        reference, error = None, e
        if "Namespace prefix" in str(e) or "xmlns" in str(e):
            ctx.case_fact("namespace-error")
        if "not defined" in str(e) or "External entity" in str(e):
            ctx.case_fact("entity-error")
    use_builder = ctx.chance(0.5)
    target = k.TreeBuilder() if use_builder else Recorder()
    # (TreeBuilder checks names and namespace URIs as the element factories do: the HTML parser and a
    # namespace URI that is no URI can give it what they refuse)
    with ctx.tolerate(k.XMLSyntaxError, k.ParserError, *((ValueError,) if use_builder else ())) as t:
        result = (k.HTML if html else k.XML)(data, cls(target=target, **options))
    if t.caught is not None and ("not defined" in str(t.caught) or "External entity" in str(t.caught)):
        ctx.case_fact("entity-error")
    if isinstance(t.caught, ValueError) and not isinstance(t.caught, k.XMLSyntaxError):
        return
    if reference is None and error is None and isinstance(t.caught, k.XMLSyntaxAssertionError):
        return  # a document without elements: no root for the tree, and TreeBuilder.close() refuses that
    if (t.caught is None) != (error is None):
        ctx.fail("divergence", f"parsing into a {type(target).__name__} "
                               f"{'raised ' + repr(t.caught) if t.caught else 'worked'}, into a tree "
                               f"{'raised ' + repr(error) if error else 'worked'}")
    if t.caught is not None or reference is None:
        return
    if max_depth(reference) >= 255 and not options.get("huge_tree"):
        ctx.fact("deep")
        return  # the tree builder stops at 256 levels, a target does not
    if use_builder:
        if html:
            recorded = inside_root((k.HTML if html else k.XML)(data, cls(target=Recorder(), **options)))
            if "html-second-root" in ctx.facts or any(":" in c[1] for c in recorded if c[0] == "start"):
                return  # a second root, or prefixed names: see below
        if result is None or valueless(tree_form(k, result)) != valueless(tree_form(k, reference)):
            ctx.fail("mismatch", "TreeBuilder builds another tree than the parser")
        check_structure(ctx, result)
        return
    expected = tree_events(k, reference)
    if expected is None:
        return
    if holds(data, "<!DOCTYPE"):
        if not options.get("collect_ids", True) and any(w in data for w in (b"SYSTEM", b"PUBLIC")):
            ctx.case_fact("collect-ids-off-external-dtd")  # (which loads the external DTD)
        # comments and PIs of the document type declaration reach the target, not the tree
        result = [e for e in result if e[0] not in ("comment", "pi")]
        expected = [e for e in expected if e[0] not in ("comment", "pi")]
    result = inside_root(result)
    if html:
        # (the HTML tree builder drops the prefix of a name like svg:rect, a target receives it whole)
        result = [(c[0], local_part(c[1])) + c[2:] if c[0] in ("start", "end") else c for c in result]
        result, expected = valueless(result), valueless(expected)
        if "html-second-root" in ctx.facts:
            return  # content after </html> starts a second root, which the tree puts inside the first
    if result != expected:
        i = next((n for n, (a, b) in enumerate(zip(result, expected)) if a != b), min(len(result), len(expected)))
        ctx.fail("mismatch", f"a parser target receives {len(result)} calls, the tree says {len(expected)}; "
                             f"at {i}: {result[i:i + 3]} against {expected[i:i + 3]}")


def run(ctx, html=False):
    ctx.case_fact("origin:html" if html else "origin:xml")
    if html:
        # given UTF-8, the HTML parser reads a byte it cannot decode as its Latin-1 character; otherwise the
        # page's declaration or the fallback decides. The quirks depend on it: one choice for the whole case
        ctx.html_encoding = ctx.choice([None, None, None, "utf-8"])
        note_html_quirks(ctx, ctx.data)
    else:
        note_xml_input(ctx, ctx.data)
    for _ in range(ctx.choice([1, 2])):
        ctx.choice([check_iterparse, check_iterparse, check_pull_parser, check_targets])(ctx, html)


def run_html(ctx):
    run(ctx, html=True)
