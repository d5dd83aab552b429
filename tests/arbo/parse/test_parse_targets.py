import copy
import io

import pytest

from krux import arbo


class Recorder:
    """A target with every method; records the calls and answers start/end/pi/comment with a label."""

    def __init__(self, fail=None, close_result="closed"):
        self.calls = []
        self.fail = fail
        self.close_result = close_result

    def _record(self, *call):
        self.calls.append(call)
        if self.fail and call[0] == self.fail[0] and sum(c[0] == call[0] for c in self.calls) == self.fail[1]:
            raise ValueError("target failed at %s" % call[0])

    def start(self, tag, attrib, nsmap):
        self._record("start", tag, dict(attrib), dict(nsmap))
        return "<%s>" % tag

    def end(self, tag):
        self._record("end", tag)
        return "</%s>" % tag

    def data(self, data):
        self._record("data", data)

    def doctype(self, name, public_id, system_id):
        self._record("doctype", name, public_id, system_id)

    def pi(self, target, data):
        self._record("pi", target, data)
        return "<?%s?>" % target

    def comment(self, text):
        self._record("comment", text)
        return "<!--%s-->" % text

    def start_ns(self, prefix, uri):
        self._record("start_ns", prefix, uri)

    def end_ns(self, prefix):
        self._record("end_ns", prefix)

    def close(self):
        self.calls.append(("close",))
        return self.close_result


def joined(calls):
    """Consecutive data calls as one, since libxml2 may report text in pieces."""
    out = []
    for call in calls:
        if call[0] == "data" and out and out[-1][0] == "data":
            out[-1] = ("data", out[-1][1] + call[1])
        else:
            out.append(call)
    return out


# ---- what a target receives ---------------------------------------------------------------------------

def test_calls_of_a_full_target():
    target = Recorder()
    data = ('<!DOCTYPE a PUBLIC "-//P//EN" "a.dtd"><?first x?><a xmlns="urn:d" xmlns:p="urn:p" p:x="1" y="">'
            'text &#233;<![CDATA[<c>]]><!----><?pi?><p:b/></a>')
    assert arbo.XML(data, arbo.XMLParser(target=target)) == "closed"
    assert joined(target.calls) == [
        ("doctype", "a", "-//P//EN", "a.dtd"),
        ("pi", "first", "x"),
        ("start_ns", "", "urn:d"), ("start_ns", "p", "urn:p"),
        ("start", "{urn:d}a", {"{urn:p}x": "1", "y": ""}, {"": "urn:d", "p": "urn:p"}),
        ("data", "text \u00e9<c>"),
        ("comment", ""),
        ("pi", "pi", ""),
        ("start", "{urn:p}b", {}, {}),
        ("end", "{urn:p}b"),
        ("end", "{urn:d}a"),
        ("end_ns", "p"), ("end_ns", ""),
        ("close",),
    ]


def test_empty_mappings_are_shared_and_read_only():
    seen = []

    class Target:
        def start(self, tag, attrib, nsmap):
            seen.append((attrib, nsmap))

        def close(self):
            pass

    arbo.XML("<a><b/></a>", arbo.XMLParser(target=Target()))
    (attrib, nsmap), (attrib2, _) = seen
    assert attrib is nsmap is attrib2 and len(attrib) == 0 and not isinstance(attrib, dict)
    with pytest.raises(KeyError):
        attrib["x"] = "1"


def test_defaulted_attributes_only_with_attribute_defaults():
    data = '<!DOCTYPE a [<!ATTLIST a d CDATA "dflt">]><a x="1"/>'

    def attributes(**options):
        seen = []

        class Target:
            def start(self, tag, attrib):
                seen.append(dict(attrib))

            def close(self):
                return seen[0]

        return arbo.XML(data, arbo.XMLParser(target=Target(), **options))

    assert attributes() == {"x": "1"}
    assert attributes(attribute_defaults=True) == {"x": "1", "d": "dflt"}


@pytest.mark.parametrize("data, text", [
    (b"<!DOCTYPE a [<!ENTITY % p \"<!ENTITY x 'yy'>\"> %p;]><a>&x;</a>", "yy"),
    (b"<!DOCTYPE a [<!ENTITY x 'yy'>]><a>&x;</a>", "yy"),
], ids=["parameter-entity", "general-entity"])
def test_internal_subset_declarations_work_when_the_target_takes_doctype(data, text):
    target = Recorder()
    assert arbo.XML(data, arbo.XMLParser(target=target)) == "closed"
    assert joined(target.calls) == [("doctype", "a", None, None), ("start", "a", {}, {}), ("data", text),
                                    ("end", "a"), ("close",)]


@pytest.mark.parametrize("data, message", [
    (b"<a><p:b/></a>", "Namespace prefix p on b is not defined"),
    (b"<!DOCTYPE r SYSTEM 'r.dtd'><r>&u;</r>", "Entity 'u' not defined"),
    (b'<!DOCTYPE r [<!ENTITY e SYSTEM "e.xml">]><r>&e;</r>', "External entity resolution is disabled"),
    ('<!DOCTYPE r [<!ENTITY e SYSTEM "x\ufeff.ent">]><r/>'.encode(), "Invalid URI"),
    (b'<a><p:b/><w xml:space="x"/></a>', "Namespace prefix p on b is not defined"),  # (the warning comes last)
], ids=["undefined-prefix", "undefined-entity", "external-entity", "invalid-entity-uri",
        "undefined-prefix-before-warning"])
@pytest.mark.parametrize("make_target", [arbo.TreeBuilder, Recorder], ids=["tree-builder", "python"])
@pytest.mark.parametrize("mode", ["one-shot", "feed"])
def test_target_parse_fails_where_a_tree_parse_fails(data, message, make_target, mode):
    with pytest.raises(arbo.XMLSyntaxError, match=message):
        arbo.XML(data)
    parser = arbo.XMLParser(target=make_target())
    with pytest.raises(arbo.XMLSyntaxError, match=message):
        if mode == "one-shot":
            arbo.XML(data, parser)
        else:
            for i in range(len(data)):
                parser.feed(data[i:i + 1])
            parser.close()


def test_html_target():
    target = Recorder()
    arbo.HTML("<p class=x checked>t<!--c--></p>", arbo.HTMLParser(target=target))
    calls = [c for c in target.calls if c[0] != "doctype"]
    assert joined(calls) == [
        ("start", "html", {}, {}), ("start", "body", {}, {}), ("start", "p", {"class": "x", "checked": ""}, {}),
        ("data", "t"), ("comment", "c"), ("end", "p"), ("end", "body"), ("end", "html"), ("close",)]


@pytest.mark.parametrize("define, takes_nsmap", [
    pytest.param("def start(self, tag, attrib): seen.append(3)", False, id="method-two"),
    pytest.param("def start(self, tag, attrib, nsmap): seen.append(nsmap)", True, id="method-three"),
    pytest.param("def start(self, tag, attrib, nsmap=None): seen.append(nsmap)", True, id="method-default"),
    pytest.param("def start(self, *args): seen.append(args[2])", True, id="method-varargs"),
    pytest.param("start = staticmethod(lambda tag, attrib, nsmap: seen.append(nsmap))", True, id="static-three"),
    pytest.param("start = staticmethod(lambda tag, attrib: seen.append(3))", False, id="static-two"),
])
def test_start_receives_nsmap_when_it_takes_three_arguments(define, takes_nsmap):
    namespace = {"seen": []}
    exec("class Target:\n    %s\n    def close(self):\n        return seen\n" % define, namespace)
    seen = arbo.XML('<a xmlns:p="urn:p"/>', arbo.XMLParser(target=namespace["Target"]()))
    assert seen == ([{"p": "urn:p"}] if takes_nsmap else [3])


def test_plain_function_set_on_the_instance_receives_nsmap():
    seen = []

    class Target:
        def close(self):
            return seen

    target = Target()
    target.start = lambda tag, attrib, nsmap: seen.append((tag, dict(nsmap)))
    assert arbo.XML('<a xmlns:p="urn:p"/>', arbo.XMLParser(target=target)) == [("a", {"p": "urn:p"})]


def test_callable_object_as_start():
    seen = []

    class Start:
        def __call__(self, tag, attrib, nsmap):
            seen.append(nsmap)

    class Target:
        start = Start()

        def close(self):
            return seen

    assert arbo.XML("<a/>", arbo.XMLParser(target=Target())) == [{}]


def test_missing_and_none_methods_are_not_called():
    class Target:
        start = None
        end = None

        def data(self, text):
            self.text = getattr(self, "text", "") + text

        def close(self):
            return self.text

    assert arbo.XML("<a>x<b>y</b>z</a>", arbo.XMLParser(target=Target())) == "xyz"


def test_target_with_only_close():
    class Target:
        def close(self):
            return 42

    assert arbo.XML("<a><b/></a>", arbo.XMLParser(target=Target())) == 42


def test_property_raising_attribute_error_counts_as_missing():
    class Target:
        @property
        def start(self):
            raise AttributeError("start")

        def close(self):
            return "ok"

    assert arbo.XML("<a/>", arbo.XMLParser(target=Target())) == "ok"


def test_property_raising_other_errors_fails_the_first_parse():
    class Target:
        @property
        def end(self):
            raise LookupError("no end")

        def close(self):
            return "ok"

    parser = arbo.XMLParser(target=Target())
    with pytest.raises(LookupError):
        arbo.XML("<a/>", parser)


def test_methods_are_looked_up_once():
    target = Recorder()
    parser = arbo.XMLParser(target=target)
    arbo.XML("<a/>", parser)
    target.start = lambda *args: pytest.fail("replaced start called")
    arbo.XML("<b/>", parser)
    assert [c[0] for c in target.calls].count("start") == 2


# ---- results ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("run", [
    pytest.param(lambda p: arbo.XML("<a/>", p), id="XML"),
    pytest.param(lambda p: arbo.fromstring(b"<a/>", p), id="fromstring"),
    pytest.param(lambda p: arbo.parse(io.BytesIO(b"<a/>"), p), id="parse-filelike"),
    pytest.param(lambda p: arbo.fromstringlist(["<a>", "</a>"], p), id="fromstringlist"),
    pytest.param(lambda p: (p.feed("<a/>"), p.close())[1], id="feed-close"),
])
@pytest.mark.parametrize("value", [None, 0, "x", ("tuple",)], ids=["none", "zero", "text", "tuple"])
def test_close_value_is_the_result(run, value):
    assert run(arbo.XMLParser(target=Recorder(close_result=value))) == value


def test_parse_of_a_file_name(tmp_path):
    path = tmp_path / "doc.xml"
    path.write_bytes(b"<a/>")
    assert arbo.parse(str(path), arbo.XMLParser(target=Recorder(close_result="from file"))) == "from file"


def test_start_return_values_become_event_items():
    parser = arbo.XMLPullParser(("start", "end", "comment", "pi", "start-ns", "end-ns"), target=Recorder())
    parser.feed('<a xmlns:p="urn:p"><!--c--><?t d?></a>')
    assert parser.close() == "closed"
    assert list(parser.read_events()) == [
        ("start-ns", ("p", "urn:p")), ("start", "<a>"), ("comment", "<!--c-->"), ("pi", "<?t?>"), ("end", "</a>"),
        ("end-ns", None)]


def test_start_ns_events_come_before_start_ns_calls():
    order = []

    class Target:
        def start_ns(self, prefix, uri):
            order.append(("call", list(parser.read_events())))

        def close(self):
            pass

    parser = arbo.XMLPullParser(("start-ns",), target=Target())
    parser.feed('<a xmlns:p="urn:p"/>')
    parser.close()
    assert order == [("call", [("start-ns", ("p", "urn:p"))])]


@pytest.mark.parametrize("methods, events, expected", [
    pytest.param(("start_ns",), ("start",), [("start", None)], id="start-ns-only"),
    pytest.param(("end_ns",), ("end",), [("end", None)], id="end-ns-only"),
    pytest.param(("data",), ("start", "end"), [], id="data-only"),
])
def test_events_without_the_target_methods(methods, events, expected):
    namespace = {name: (lambda self, *args: None) for name in methods}
    namespace["close"] = lambda self: None
    target = type("Target", (), namespace)()
    parser = arbo.XMLPullParser(events, target=target)
    parser.feed('<a xmlns:p="urn:p">x</a>')
    parser.close()
    assert list(parser.read_events()) == expected


@pytest.mark.parametrize("html", [False, True], ids=["xml", "html"])
def test_tag_filter_applies_in_target_mode(html):
    parser_class = arbo.HTMLPullParser if html else arbo.XMLPullParser
    parser = parser_class(("start", "end"), tag="b", target=Recorder())
    parser.feed("<a><b/><c><b>x</b></c></a>")
    parser.close()
    assert list(parser.read_events()) == [("start", "<b>"), ("end", "</b>"), ("start", "<b>"), ("end", "</b>")]


# ---- failures --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("fail", [("start", 3), ("end", 1), ("data", 2), ("comment", 1), ("pi", 1),
                                  ("doctype", 1), ("start_ns", 1), ("end_ns", 1)],
                         ids=lambda f: "%s-%d" % f)
@pytest.mark.parametrize("mode", ["one-shot", "feed"])
def test_target_exception_wins_and_the_parser_stays_usable(fail, mode):
    target = Recorder(fail=fail)
    parser = arbo.XMLParser(target=target)
    data = '<!DOCTYPE r><r xmlns:p="urn:p"><a>x</a><b>y<!--c--><?p?></b><c>z</c></r>'
    with pytest.raises(ValueError) as info:
        if mode == "one-shot":
            arbo.XML(data, parser)
        else:
            parser.feed(data)
            parser.close()
    assert str(info.value) == "target failed at %s" % fail[0]
    failing = [i for i, c in enumerate(target.calls) if c[0] == fail[0]][fail[1] - 1]
    # nothing after the failing call but close()
    assert target.calls[failing + 1:] == [("close",)]
    target.fail = None
    target.calls.clear()
    assert arbo.XML("<ok/>", parser) == "closed"


def test_parse_error_wins_over_a_failing_close():
    class Target:
        closed = 0

        def close(self):
            self.closed += 1
            raise RuntimeError("close failed")

    target = Target()
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.XML("<a><b></a>", arbo.XMLParser(target=target))
    assert target.closed == 1


def test_parse_error_wins_over_a_missing_close():
    class Target:
        pass

    with pytest.raises(arbo.XMLSyntaxError):
        arbo.XML("<a>", arbo.XMLParser(target=Target()))
    with pytest.raises(AttributeError):
        arbo.XML("<a/>", arbo.XMLParser(target=Target()))


def test_target_exception_wins_over_a_failing_close():
    class Target:
        def start(self, tag, attrib):
            raise KeyError(tag)

        def close(self):
            raise RuntimeError("close failed")

    with pytest.raises(KeyError):
        arbo.XML("<a/>", arbo.XMLParser(target=Target()))


def test_tree_builder_parse_error_is_the_parse_error():
    with pytest.raises(arbo.XMLSyntaxError) as info:
        arbo.XML("<a><b>", arbo.XMLParser(target=arbo.TreeBuilder()))
    assert not isinstance(info.value, arbo.XMLSyntaxAssertionError)


def test_recovering_target_parse_returns_close():
    target = Recorder()
    assert arbo.XML("<a><b></a>", arbo.XMLParser(target=target, recover=True)) == "closed"
    assert ("start", "b", {}, {}) in target.calls


@pytest.mark.parametrize("data", [
    pytest.param(b"<r><a\xc0b/><c/></r>", id="element-name"),
    pytest.param(b"<r>ab\xc0cdef<c/></r>", id="text"),
])
@pytest.mark.parametrize("make_target", [arbo.TreeBuilder, Recorder], ids=["tree-builder", "python"])
def test_recovering_target_parse_of_bytes_that_are_not_utf8_fails(data, make_target):
    # the target hears nothing of what libxml2 read without decoding it, and the parse fails as a tree parse
    target = make_target()
    with pytest.raises(arbo.XMLSyntaxError, match="Input is not proper UTF-8"):
        arbo.XML(data, arbo.XMLParser(target=target, recover=True))
    if make_target is Recorder:
        assert [c for c in target.calls if c[0] == "start"] == [("start", "r", {}, {})]


def test_truncated_feed_raises_on_close():
    target = Recorder()
    parser = arbo.XMLParser(target=target)
    parser.feed("<a><b>tex")
    with pytest.raises(arbo.XMLSyntaxError):
        parser.close()
    assert target.calls[-1] == ("close",)
    parser.feed("<a/>")
    assert parser.close() == "closed"


# ---- TreeBuilder ----------------------------------------------------------------------------------------

def test_tree_builder_driven_by_hand():
    builder = arbo.TreeBuilder()
    builder.data("dropped")
    a = builder.start("a", {})
    builder.data("x")
    builder.data("y")
    b = builder.start("b", {"k": "v"})
    assert builder.end("b") is b
    builder.data("z")
    builder.end("a")
    assert builder.close() is a and builder.close() is a
    assert arbo.tostring(a) == b'<a>xy<b k="v"/>z</a>'


def test_tree_builder_namespaces():
    builder = arbo.TreeBuilder()
    builder.start("{urn:p}a", {}, {"p": "urn:p"})
    builder.start("{urn:p}b", {}, None)
    builder.end("{urn:p}b")
    builder.end("{urn:p}a")
    assert arbo.tostring(builder.close()) == b'<p:a xmlns:p="urn:p"><p:b/></p:a>'


def test_tree_builder_default_namespace_from_parse_events():
    builder = arbo.TreeBuilder()
    builder.start("{urn:d}a", {}, {"": "urn:d"})
    builder.end("{urn:d}a")
    assert arbo.tostring(builder.close()) == b'<a xmlns="urn:d"/>'
    root = arbo.XML('<a xmlns="urn:d"><b/></a>', arbo.XMLParser(target=arbo.TreeBuilder()))
    assert root.nsmap == {None: "urn:d"} and root[0].tag == "{urn:d}b"


@pytest.mark.parametrize("insert, expected", [
    pytest.param(True, b"<a>x<!--c-->y<?p d?>z</a>", id="inserted"),
    pytest.param(False, b"<a>xyz</a>", id="left-out"),
])
def test_tree_builder_insert_flags(insert, expected):
    builder = arbo.TreeBuilder(insert_comments=insert, insert_pis=insert)
    a = builder.start("a", {})
    builder.data("x")
    comment = builder.comment("c")
    builder.data("y")
    pi = builder.pi("p", "d")
    builder.data("z")
    builder.end("a")
    assert comment.text == "c" and pi.target == "p"
    assert (comment.getparent() is a) is insert
    assert arbo.tostring(builder.close()) == expected


def test_tree_builder_close_returns_the_root_before_trailing_nodes():
    builder = arbo.TreeBuilder()
    root = arbo.XML("<a/><!--after--><?pi?>", arbo.XMLParser(target=builder))
    assert root.tag == "a"
    builder = arbo.TreeBuilder()
    builder.comment("only")
    assert builder.close().text == "only"


def test_tree_builder_reused_for_another_document():
    parser = arbo.XMLParser(target=arbo.TreeBuilder())
    assert arbo.XML("<a/><!--c-->", parser).tag == "a"
    assert arbo.XML("<z/>", parser).tag == "z"
    assert arbo.XML("<y/>", parser.copy()).tag == "y"


def test_tree_builder_text_after_a_top_level_comment_is_its_tail():
    builder = arbo.TreeBuilder()
    builder.start("a", {})
    builder.end("a")
    comment = builder.comment("c")
    builder.data("t")
    builder.start("b", {})
    assert comment.tail == "t"


@pytest.mark.parametrize("drive, error, message", [
    pytest.param(lambda b: b.close(), arbo.XMLSyntaxAssertionError, "missing toplevel element", id="empty"),
    pytest.param(lambda b: (b.start("a", {}), b.close()), arbo.XMLSyntaxAssertionError, "missing end tags",
                 id="open"),
    pytest.param(lambda b: b.end("a"), IndexError, "pop from empty list", id="end-without-start"),
    pytest.param(lambda b: (b.start("a", {}), b.end("b")), AssertionError, "end tag mismatch (expected a, got b)",
                 id="mismatch"),
])
def test_tree_builder_errors(drive, error, message):
    with pytest.raises(error) as info:
        drive(arbo.TreeBuilder())
    assert getattr(info.value, "msg", str(info.value)) == message


def test_tree_builder_factories():
    made = []

    def element(tag, attrib):
        made.append((tag, dict(attrib)))
        return arbo.Element(tag.upper(), attrib)

    builder = arbo.TreeBuilder(element_factory=element, comment_factory=lambda t: arbo.Comment(t * 2),
                               pi_factory=lambda t, d: arbo.PI(t, d or "none"))
    root = arbo.XML('<a x="1"><b xmlns:p="urn:p"/><!--c--><?p?></a>', arbo.XMLParser(target=builder))
    assert made == [("a", {"x": "1"}), ("b", {})]
    assert arbo.tostring(root) == b'<A x="1"><B/><!--cc--><?p none?></A>'


@pytest.mark.parametrize("result", [None, "text", arbo.Element], ids=["none", "text", "class"])
def test_tree_builder_element_factory_must_make_elements(result):
    builder = arbo.TreeBuilder(element_factory=lambda tag, attrib: result)
    with pytest.raises(TypeError):
        builder.start("a", {})
    assert builder.close.__self__ is builder
    with pytest.raises(arbo.XMLSyntaxAssertionError):
        builder.close()


def test_tree_builder_text_set_twice():
    def element(tag, attrib):
        e = arbo.Element(tag)
        e.text = "preset"
        return e

    builder = arbo.TreeBuilder(element_factory=element)
    builder.start("a", {})
    builder.data("more")
    with pytest.raises(AssertionError) as info:
        builder.end("a")
    assert str(info.value) == "internal error (text)"


def test_tree_builder_arguments():
    with pytest.raises(TypeError):
        arbo.TreeBuilder(None)
    with pytest.raises(TypeError) as info:
        arbo.TreeBuilder(parser=object())
    assert str(info.value) == ("Argument 'parser' has incorrect type (expected krux.arbo._BaseParser, "
                               "got object)")
    with pytest.raises(TypeError):
        arbo.TreeBuilder.__new__(arbo.TreeBuilder).start("a", {})


def test_tree_builder_parser_makes_html_documents():
    parser = arbo.HTMLParser()
    builder = arbo.TreeBuilder(parser=parser)
    builder.start("p", {})
    builder.end("p")
    root = builder.close()
    assert root.getroottree().parser is parser
    assert arbo.tostring(root, method="html") == b"<p></p>"


def test_tree_builder_subclass_methods_are_called():
    class Builder(arbo.TreeBuilder):
        def start(self, tag, attrib, nsmap=None):
            return super().start(tag, {"seen": tag}, nsmap)

    root = arbo.XML("<a><b/></a>", arbo.XMLParser(target=Builder()))
    assert arbo.tostring(root) == b'<a seen="a"><b seen="b"/></a>'


def test_tree_builder_elements_carry_source_lines():
    root = arbo.XML("<a>\n<b/>\n\n<c/></a>", arbo.XMLParser(target=arbo.TreeBuilder()))
    assert [root.sourceline, root[0].sourceline, root[1].sourceline] == [1, 2, 4]


def test_tree_builder_in_a_pull_parser():
    parser = arbo.XMLPullParser(("start", "end"), target=arbo.TreeBuilder())
    parser.feed("<a><b/></a>")
    root = parser.close()
    assert [(event, element.tag) for event, element in parser.read_events()] == [
        ("start", "a"), ("start", "b"), ("end", "b"), ("end", "a")]
    assert root.tag == "a" and root[0].tag == "b"


def fed(parser, data):
    parser.feed(data)
    return parser.close()


@pytest.mark.parametrize("run, message", [
    pytest.param(fed, "feed() or close() called again while this parser is busy in the same thread", id="feed"),
    pytest.param(lambda parser, data: arbo.XML(data, parser), "parser locking failed", id="one-shot"),
])
def test_target_reentering_its_parser_is_refused(run, message):
    class Target:
        def start(self, tag, attrib):
            run(parser, "<x/>")

        def close(self):
            return "closed"

    parser = arbo.XMLParser(target=Target())
    with pytest.raises(arbo.ParserError) as info:
        run(parser, "<a/>")
    assert str(info.value) == message


@pytest.mark.parametrize("newlines, line", [
    pytest.param(10, 11, id="short"),
    pytest.param(65533, 65534, id="last-16-bit-line"),
    pytest.param(65534, 65535, id="line-65535"),
    pytest.param(70000, 65535, id="line-70001-saturates"),
])
def test_target_elements_keep_lines_up_to_the_16_bit_field(newlines, line):
    # an element a target made has no text node of libxml2's own beside it to carry a larger line
    text = "<a>" + "\n" * newlines + "<b/></a>"
    built = arbo.fromstring(text, arbo.XMLParser(target=arbo.TreeBuilder()))[0]
    assert built.sourceline == copy.deepcopy(built).sourceline == line
    assert arbo.fromstring(text)[0].sourceline == newlines + 1
    built.sourceline = 7
    assert built.sourceline == 7


def test_target_trees_past_the_16_bit_lines_transform():
    # the line of such an element stays out of the node fields libxslt uses for its own marks
    pad = "\n" * 70000
    build = arbo.XMLParser(target=arbo.TreeBuilder())
    stylesheet = arbo.XSLT(arbo.fromstring(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">' + pad +
        '<xsl:key name="k" match="e" use="@k"/><xsl:template match="/">' + pad +
        '<out><xsl:value-of select="count(key(\'k\', \'x\'))"/><xsl:copy-of select="//e"/></out>'
        '</xsl:template></xsl:stylesheet>', build))
    source = arbo.fromstring("<r>" + pad + '<e k="x" xml:id="i1"/>' + pad + '<e k="x"/></r>',
                             arbo.XMLParser(target=arbo.TreeBuilder()))
    for _ in range(2):
        assert str(stylesheet(source)) == '<?xml version="1.0"?>\n<out>2<e k="x" xml:id="i1"/><e k="x"/></out>\n'
    assert [e.sourceline for e in source.iter()] == [1, 65535, 65535]
