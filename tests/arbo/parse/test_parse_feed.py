import io
import random
import threading

import pytest

from conftest import CallRecorder, pieces_reader
from krux import arbo

DOC = '<root a="1"><b>t\u00e9xt</b><!--c--><c/>tail\U0001F600</root>'
DTD_DOC = b'<!DOCTYPE a SYSTEM "t.dtd"><a>&x;'


def fed(parser, chunks):
    for chunk in chunks:
        assert parser.feed(chunk) is None
    return parser.close()


def xml(root):
    return arbo.tostring(root, encoding="unicode")


class Answer(arbo.Resolver):
    def __init__(self, answer):
        self.answer = answer
        self.calls = 0

    def resolve(self, system_url, public_id, context):
        self.calls += 1
        return self.answer(self, context)


def entity_x(resolver, context):
    return resolver.resolve_string('<!ENTITY x "from dtd">', context)


def dtd_parser(answer=entity_x):
    parser = arbo.XMLParser(load_dtd=True)
    resolver = Answer(answer)
    parser.resolvers.add(resolver)
    return parser, resolver


def no_element_found(parser):
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parser.close()
    assert info.value.msg == "no element found"
    assert info.value.code == 1
    assert info.value.position == (0, 0)
    return info.value


# ---- chunks -------------------------------------------------------------------------------------------

def split_bytes(data):
    return [data[i:i + 1] for i in range(len(data))]


@pytest.mark.parametrize("chunks", [
    pytest.param([DOC.encode()], id="bytes-whole"),
    pytest.param(split_bytes(DOC.encode()), id="bytes-one-at-a-time"),
    pytest.param([DOC.encode()[:3], DOC.encode()[3:]], id="bytes-first-three"),
    pytest.param([DOC.encode()[:15], DOC.encode()[15:]], id="bytes-multibyte-split"),
    pytest.param([DOC], id="text-whole"),
    pytest.param(list(DOC), id="text-one-char-at-a-time"),
    pytest.param([DOC[:7], DOC[7:]], id="text-split-in-root-tag"),
    pytest.param([b"\xef\xbb\xbf" + DOC.encode()], id="utf8-bom"),
    pytest.param([b"\xef\xbb", b"\xbf" + DOC.encode()], id="utf8-bom-split"),
    pytest.param(split_bytes(DOC.encode("utf-16")), id="utf16-bom-one-at-a-time"),
    pytest.param([b'<?xml version="1.0" encoding="UTF-8"?>' + DOC.encode()], id="declaration"),
])
def test_chunks_give_the_same_tree(chunks):
    expected = xml(arbo.fromstring(DOC.encode()))
    assert xml(fed(arbo.XMLParser(), chunks)) == expected


def test_multibyte_character_split_across_feeds():
    data = "<a>\u00e9\u20ac\U0001F600</a>".encode()
    chunks = [data[:4], data[4:6], data[6:8], data[8:11], data[11:]]  # every character cut in two
    assert fed(arbo.XMLParser(), chunks).text == "\u00e9\u20ac\U0001F600"


@pytest.mark.parametrize("encoding", ["iso-8859-1", "utf-16", "cp1252"])
def test_encoding_declaration_of_fed_bytes(encoding):
    data = f'<?xml version="1.0" encoding="{encoding}"?><a>h\u00e9</a>'.encode(encoding)
    root = fed(arbo.XMLParser(), split_bytes(data))
    assert root.text == "h\u00e9"
    assert arbo.ElementTree(root).docinfo.encoding.lower() == encoding


def test_fed_text_ignores_its_encoding_declaration():
    parser = arbo.XMLParser()
    root = fed(parser, ['<?xml version="1.0" encoding="ISO-8859-1"?>', "<a>h\u00e9</a>"])
    assert root.text == "h\u00e9"
    # the next document of the same parser, as bytes, follows its declaration again
    data = '<?xml version="1.0" encoding="ISO-8859-1"?><a>h\u00e9</a>'.encode("latin-1")
    assert fed(parser, [data]).text == "h\u00e9"


def test_parser_encoding_applies_to_bytes_not_text():
    parser = arbo.XMLParser(encoding="iso-8859-1")
    assert fed(parser, ["<a>\u00e9</a>".encode("latin-1")]).text == "\u00e9"
    assert fed(parser, ["<a>\u00e9</a>"]).text == "\u00e9"


SJIS_HEAD = '<?xml version="1.0" encoding="Shift_JIS"?>\n<r>\u65e5\u672c'.encode("shift_jis")
# a declared UTF-32 document with a code unit that is no character inside and half a unit at its end
UTF32_CUT = (b"\xff\xfe\x00\x00" + '<?xml version="1.0" encoding="UTF-32"?><r>\u00e9<b x="'.encode("utf-32-le")
             + b"\x00\x00\x00\x01" + '\u00fc">\u00f6</b></r>'.encode("utf-32-le") + b"\x00\x00")


@pytest.mark.parametrize("data, options", [
    pytest.param(b'<?xml version="1.0" encoding="ISO-8859-1"?><a>\xe9</a>', {"encoding": "utf-8"},
                 id="parser-encoding-over-declaration-fails"),
    pytest.param('<?xml version="1.0" encoding="UTF-8"?><a>\u00e9</a>'.encode(), {"encoding": "latin-1"},
                 id="parser-encoding-over-declaration"),
    pytest.param("<a>x\u00e9</a>".encode("utf-32"), {}, id="utf-32-with-byte-order-mark"),
    pytest.param(b"\x00\x00\xfe\xff" + "<a>x</a>".encode("utf-32-be"), {}, id="utf-32-be-with-mark"),
    pytest.param("<a>x</a>".encode("utf-32-le"), {}, id="utf-32-without-mark"),
    pytest.param(SJIS_HEAD + b'<k a="\x83"/></r>', {}, id="undecodable-in-an-attribute"),
    pytest.param(SJIS_HEAD + b"</r>\x83\n", {}, id="undecodable-after-the-root"),
    pytest.param(SJIS_HEAD + b"</r>\x83", {}, id="unfinished-character-at-the-end"),
    pytest.param(SJIS_HEAD + b"</r>", {}, id="decodable"),
    pytest.param(UTF32_CUT, {}, id="undecodable-unit-and-cut-unit-at-the-end"),
    pytest.param('<?xml version="1.0" encoding="utf-16-be"?><!--c--><r a="x">t<b/></r>'.encode("utf-16-be"), {},
                 id="utf-16-be-declared-so"),
    pytest.param('<?xml version="1.0" encoding="utf-16-le"?><r a="x">t<b/></r>'.encode("utf-16-le"), {},
                 id="utf-16-le-declared-so"),
])
def test_fed_bytes_decode_as_one_shot_parsing_decodes_them(data, options):
    def outcome(parse):
        try:
            root = parse()
        except arbo.XMLSyntaxError as e:
            assert e.msg and e.msg != "None"  # a real message, never an empty one
            return "error"
        return xml(root), root.getroottree().docinfo.encoding

    whole = outcome(lambda: arbo.XML(data, arbo.XMLParser(**options)))
    for size in (len(data), 1, 3):
        chunks = [data[i:i + size] for i in range(0, len(data), size)]
        assert outcome(lambda: fed(arbo.XMLParser(**options), chunks)) == whole


@pytest.mark.parametrize("chunk_size", [1, 64, 1 << 16])
def test_undecodable_input_ends_iterparse_with_an_error(chunk_size):
    seen = []
    with pytest.raises(arbo.XMLSyntaxError, match="input conversion failed"):
        for event, element in arbo.iterparse(io.BytesIO(UTF32_CUT), ("start", "end"), chunk_size=chunk_size):
            seen.append((event, element.tag))
    assert seen in ([], [("start", "r")])


def test_undecodable_input_is_an_error_not_a_shorter_document():
    data = SJIS_HEAD + b"</r><!-- \x83 -->"
    with pytest.raises(arbo.XMLSyntaxError) as info:
        fed(arbo.XMLParser(), [data])
    assert str(info.value).startswith("input conversion failed due to input error, bytes 0x83 0x20 0x2D 0x2D")
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.XML(SJIS_HEAD + b"</r>\x83")


# ---- pieces decoded before libxml2 parses them -------------------------------------------------------------

# Decoded, the Thai letters take three bytes for the one each takes in TIS-620: a piece of them outgrows the room
# libxml2 makes for its decoded text at once. Each split ends just after the '<i' of a start tag well into them.
THAI_BODY = "<r>\n" + ("<i>" + "\u0e01" * 80 + "</i>\n") * 60 + "<last>x</last></r>"
THAI_DECLARED = ('<?xml version="1.0" encoding="tis-620"?>\n' + THAI_BODY).encode("tis-620")
THAI_HEAD = THAI_DECLARED.index(b"<i>")  # the declaration and the root's start tag
THAI_CUT = THAI_DECLARED.index(b"<i>", 1600) + 2
THAI_UNDECLARED = THAI_BODY.encode("tis-620")
THAI_UNDECLARED_CUT = THAI_UNDECLARED.index(b"<i>", 1600) + 2
THAI_SPLITS = [
    pytest.param(THAI_DECLARED, [THAI_HEAD, THAI_CUT], {}, id="declaration-then-text"),
    pytest.param(THAI_DECLARED, [THAI_CUT], {}, id="declaration-and-text"),
    pytest.param(THAI_UNDECLARED, [THAI_UNDECLARED_CUT], {"encoding": "tis-620"}, id="parser-encoding"),
]


def split_at(data, offsets):
    ends = offsets + [len(data)]
    return [data[start:end] for start, end in zip([0] + offsets, ends)]


def tag_events(events):
    return [(event, element.tag) for event, element in events]


def pulled(pieces, between=lambda: None, **options):
    """The (event, tag) pairs of a pull parse of `pieces`; `between` runs before each piece."""
    parser = arbo.XMLPullParser(("start", "end"), **options)
    seen = []
    for piece in pieces:
        between()
        parser.feed(piece)
        seen += tag_events(parser.read_events())
    parser.close()
    return seen


@pytest.mark.parametrize("data, offsets, options", THAI_SPLITS)
def test_start_tag_cut_where_decoded_text_outgrew_its_room(descending_allocations, data, offsets, options):
    # libxml2 decodes the rest of such a piece while it parses, moving its decoded text to a new block (here
    # always below the old one): a start tag cut short must wait for its end on every entry point all the same
    pieces = split_at(data, offsets)
    whole = arbo.fromstring(data, arbo.XMLParser(**options))
    events = tag_events(arbo.iterwalk(whole, ("start", "end")))
    assert xml(fed(arbo.XMLParser(**options), pieces)) == xml(whole)
    assert pulled(pieces, **options) == events
    assert tag_events(arbo.iterparse(pieces_reader(pieces), ("start", "end"), **options)) == events
    target_calls = fed(arbo.XMLParser(target=CallRecorder(), **options), pieces)
    assert target_calls == arbo.fromstring(data, arbo.XMLParser(target=CallRecorder(), **options))


def test_same_pieces_give_the_same_events_every_time():
    # whatever memory looks like as each parse runs (objects made and dropped between the pieces)
    rnd = random.Random(36)
    cuts = [THAI_DECLARED.index(b"<i>", at) + 2 for at in range(1600, len(THAI_DECLARED) - 200, 1700)]
    pieces = split_at(THAI_DECLARED, cuts)
    expected = tag_events(arbo.iterwalk(arbo.fromstring(THAI_DECLARED), ("start", "end")))
    ballast = []

    def churn():
        ballast.extend(bytearray(rnd.randint(100, 9000)) for _ in range(rnd.randint(0, 20)))
        del ballast[:rnd.randint(0, len(ballast))]

    for run in range(20):
        assert pulled(pieces, churn) == expected, run


DOCTYPE_LITERALS = ("<!-- c>' --><?pi a>'?>\n<!DOCTYPE r PUBLIC 'p>x' \"s>'>\u00e9\" "
                    "[<!ENTITY e 'v>w'>]><r>&e;</r>")


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-16-be", "utf-32", "utf-32-le"])
@pytest.mark.parametrize("text", [
    pytest.param('<!DOCTYPE r SYSTEM "a>b.dtd"><r/>', id="system-literal"),
    pytest.param(DOCTYPE_LITERALS, id="after-comment-and-pi-with-internal-subset"),
    pytest.param('<!DOCTYPE r SYSTEM "unfinished><r/>', id="literal-never-ends"),
])
def test_doctype_literal_holding_gt_in_any_chunks(text, encoding):
    # libxml2's push parser takes the first '>' for the end of the DOCTYPE's head, also one inside a literal
    data = text.encode(encoding)
    parser = arbo.XMLParser(resolve_entities=True)

    def outcome(parse):
        try:
            return xml(parse())
        except arbo.XMLSyntaxError:
            return "error"

    whole = outcome(lambda: arbo.XML(data, parser))
    for size in range(1, 16):
        chunks = [data[i:i + size] for i in range(0, len(data), size)]
        assert outcome(lambda: fed(parser, chunks)) == whole, size
    if encoding == "utf-8":
        assert outcome(lambda: fed(parser, [text[:20], text[20:]])) == whole


def test_text_slices_do_not_split_characters():
    # the two characters outside the BMP sit on both sides of the first slice boundary
    body = "x" * ((1 << 19) - 4) + "\U0001F600\U0001F601" + "y" * 10
    text = "<a>" + body + "</a>"
    assert fed(arbo.XMLParser(), [text]).text == body


def test_long_ascii_text_in_slices():
    body = "z" * ((1 << 20) + 5)
    assert fed(arbo.XMLParser(), ["<a>" + body + "</a>"]).text == body


# Megabytes in one feed after the document began, as text and as bytes, decoded by libxml2, by krux or not at all;
# a fault after the first megabyte: what one-shot parsing gives, tree or error, with the error's place.
@pytest.mark.parametrize("kind", ["ascii text", "text", "utf-8", "latin-1 declared", "utf-16"])
@pytest.mark.parametrize("fault", ["", "<b>unclosed</c>", "&undeclared;", "\x01"])
def test_megabytes_in_one_feed_parse_as_one_shot_parsing(kind, fault):
    # (over four million characters: text goes to libxml2 four million characters at a time past its start)
    lines = ["<i n='%d'>%s</i>\n" % (k, "\u00e9" if kind != "ascii text" and k % 7 == 0 else "e")
             for k in range(220_000)]
    text = "<r>\n" + "".join(lines) + fault + "".join(lines[:50]) + "</r>"
    head = {"latin-1 declared": "<?xml version='1.0' encoding='iso-8859-1'?>\n"}.get(kind, "")
    encoding = {"utf-8": "utf-8", "latin-1 declared": "iso-8859-1", "utf-16": "utf-16"}.get(kind)
    data = (head + text).encode(encoding) if encoding else text
    start = len(data) // 200  # a first feed that starts the document: the rest comes in one

    def outcome(parse):
        try:
            return xml(parse())
        except arbo.XMLSyntaxError as e:
            return e.msg, e.position

    whole = outcome(lambda: arbo.XML(data))
    assert outcome(lambda: fed(arbo.XMLParser(), [data[:start], data[start:]])) == whole
    assert isinstance(whole, tuple if fault else str)


def test_subclasses_of_bytes_and_str():
    class B(bytes):
        pass

    class S(str):
        pass

    assert fed(arbo.XMLParser(), [B(b"<a>"), S("x</a>")]).text == "x"


# ---- the life of a document ----------------------------------------------------------------------------

def test_feeding_after_close_starts_a_new_document():
    parser = arbo.XMLParser()
    first = fed(parser, [b"<one>1</one>"])
    second = fed(parser, ["<two>2</two>"])
    assert (first.tag, first.text, second.tag, second.text) == ("one", "1", "two", "2")
    assert arbo.ElementTree(first).docinfo is not None
    first.append(second)
    assert xml(first) == "<one>1<two>2</two></one>"


def test_close_without_feed():
    error = no_element_found(arbo.XMLParser())
    assert error.filename is None


def test_second_close_after_success():
    parser = arbo.XMLParser()
    assert fed(parser, [b"<a/>"]).tag == "a"
    no_element_found(parser)


def test_empty_feed_starts_a_document():
    parser = arbo.XMLParser()
    parser.feed(b"")
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parser.close()
    assert info.value.msg != "no element found"
    no_element_found(parser)


def test_document_without_root_element_in_recover_mode():
    assert fed(arbo.XMLParser(recover=True), [b"<!--only a comment-->"]) is None


def test_one_shot_parse_while_a_feed_is_open():
    parser = arbo.XMLParser()
    parser.feed(b"<outer><x>")
    assert arbo.fromstring(b"<inner/>", parser).tag == "inner"
    parser.feed(b"</x></outer>")
    assert xml(parser.close()) == "<outer><x/></outer>"


def test_parser_made_without_init():
    parser = arbo.XMLParser.__new__(arbo.XMLParser)
    no_element_found(parser)
    assert fed(parser, [b"<a>", b"</a>"]).tag == "a"
    assert len(parser.feed_error_log) == 0


def test_documents_outlive_their_parser():
    parser = arbo.XMLParser()
    parser.feed(b"<a><b/>")
    root = fed(arbo.XMLParser(), [b"<kept/>"])
    del parser  # dropped with its document half fed
    assert root.tag == "kept"


# ---- errors -----------------------------------------------------------------------------------------------

def test_syntax_error_ends_the_document_in_feed():
    parser = arbo.XMLParser()
    parser.feed(b"<root><a>")
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parser.feed(b"</root>")
    error = info.value
    entry = parser.feed_error_log.last_error
    assert entry.type_name == "ERR_TAG_NAME_MISMATCH"
    assert error.error_log.last_error.message == entry.message  # the thread's log saw it too
    assert error.msg == f"{entry.message}, line {entry.line}, column {entry.column}"
    assert [e.type_name for e in parser.feed_error_log] == ["ERR_TAG_NAME_MISMATCH"]
    no_element_found(parser)
    assert fed(parser, [b"<fresh/>"]).tag == "fresh"  # the next feed starts over
    assert len(parser.feed_error_log) == 0


def test_truncated_document_fails_at_close():
    parser = arbo.XMLParser()
    parser.feed(b"<root><a>text")
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parser.close()
    assert parser.feed_error_log.last_error.type_name in {"ERR_TAG_NOT_FINISHED", "ERR_DOCUMENT_END"}
    assert len(parser.feed_error_log) >= 1
    no_element_found(parser)


@pytest.mark.parametrize("data", [
    pytest.param(b"<a>\xff\xfe</a>", id="bad-start-byte"),
    pytest.param(b"<a>\xc3(</a>", id="bad-continuation"),
    pytest.param(b"<a>\xe2\x82</a>", id="truncated-sequence"),
])
def test_invalid_utf8(data):
    parser = arbo.XMLParser()
    with pytest.raises(arbo.XMLSyntaxError):
        fed(parser, [data])
    assert "ERR_INVALID_CHAR" in {e.type_name for e in parser.feed_error_log}
    with pytest.raises(arbo.XMLSyntaxError):
        fed(parser, split_bytes(data))
    assert len(parser.feed_error_log) >= 1
    no_element_found(parser)


def test_invalid_utf8_in_recover_mode_still_fails():
    with pytest.raises(arbo.XMLSyntaxError):
        fed(arbo.XMLParser(recover=True), [b"<a>caf\xe9 au lait</a>"])


def test_recover_mode_never_raises_in_feed():
    parser = arbo.XMLParser(recover=True)
    parser.feed(b"<a><b>text</a")
    parser.feed(b"><c>")
    assert xml(parser.close()) == "<a><b>text</b><c/></a>"
    assert len(parser.feed_error_log) >= 1


@pytest.mark.parametrize("data", [
    pytest.param(1, id="int"),
    pytest.param(None, id="none"),
    pytest.param(bytearray(b"<a/>"), id="bytearray"),
    pytest.param(memoryview(b"<a/>"), id="memoryview"),
    pytest.param([b"<a/>"], id="list"),
])
def test_wrong_data_types(data):
    parser = arbo.XMLParser()
    with pytest.raises(TypeError) as info:
        parser.feed(data)
    assert str(info.value) == "Parsing requires string data"
    no_element_found(parser)  # still idle


def test_wrong_type_in_a_running_document_keeps_it_running():
    parser = arbo.XMLParser()
    parser.feed(b"<a>")
    with pytest.raises(TypeError):
        parser.feed(3.5)
    parser.feed(b"</a>")
    assert parser.close().tag == "a"


def test_lone_surrogate_keeps_the_document_running():
    parser = arbo.XMLParser()
    parser.feed("<a>")
    with pytest.raises(UnicodeEncodeError):
        parser.feed("\ud800")
    parser.feed("ok</a>")
    assert parser.close().text == "ok"


def test_feed_argument_errors():
    parser = arbo.XMLParser()
    parser.feed(data=b"<a/>")
    assert parser.close().tag == "a"
    with pytest.raises(TypeError):
        parser.feed()
    with pytest.raises(TypeError):
        parser.feed(b"<a/>", b"")
    with pytest.raises(TypeError):
        parser.feed(text=b"<a/>")
    with pytest.raises(TypeError):
        parser.close(1)


def test_undeclared_entities_do_not_end_the_document():
    parser = arbo.XMLParser(resolve_entities=False)
    parser.feed(b'<!DOCTYPE a SYSTEM "not-loaded.dtd"><a>&undeclared;')
    parser.feed(b"<b/></a>")
    root = parser.close()
    assert [child.tag for child in root] == [arbo.Entity, "b"]


def test_document_cut_short_by_an_undeclared_entity_raises():
    parser = arbo.XMLParser(resolve_entities=False)
    with pytest.raises(arbo.XMLSyntaxError) as info:
        parser.feed(b"<a>&undeclared;</a>")
    assert parser.feed_error_log.last_error.type_name == "ERR_UNDECLARED_ENTITY"
    no_element_found(parser)


def test_parser_target_gets_the_fed_document():
    seen = []

    class Target:
        def start(self, tag, attrib):
            seen.append(tag)

        def close(self):
            return "done"

    parser = arbo.XMLParser(target=Target())
    parser.feed(b"<a>")
    parser.feed(b"<b/></a>")
    assert parser.close() == "done"
    assert seen == ["a", "b"]
    no_element_found(parser)


# ---- callbacks during feed (the GIL is taken back) -------------------------------------------------------

def test_resolver_runs_during_feed():
    parser, resolver = dtd_parser()
    for chunk in split_bytes(DTD_DOC + b"</a>"):
        parser.feed(chunk)
    assert parser.close().text == "from dtd"
    assert resolver.calls == 1


def test_resolver_exception_is_raised_by_feed():
    def boom(resolver, context):
        raise KeyError("from resolver")

    parser, _ = dtd_parser(boom)
    with pytest.raises(KeyError) as info:
        parser.feed(DTD_DOC)
    assert info.value.args == ("from resolver",)
    no_element_found(parser)
    assert fed(parser, [b"<a>ok</a>"]).text == "ok"


@pytest.mark.parametrize("method", ["feed", "close"])
def test_reentering_the_parser_from_a_callback_is_refused(method):
    holder = []

    def reenter(resolver, context):
        parser = holder[0]
        parser.feed(b"<x/>") if method == "feed" else parser.close()

    parser, _ = dtd_parser(reenter)
    holder.append(parser)
    with pytest.raises(arbo.ParserError) as info:
        parser.feed(DTD_DOC)
    assert str(info.value) == "feed() or close() called again while this parser is busy in the same thread"
    no_element_found(parser)


def test_one_shot_parse_with_the_same_parser_inside_a_callback():
    seen = []

    def parse_inside(resolver, context):
        seen.append(arbo.fromstring(b"<inner/>", holder[0]).tag)
        return entity_x(resolver, context)

    holder = []
    parser, _ = dtd_parser(parse_inside)
    holder.append(parser)
    assert fed(parser, [DTD_DOC, b"</a>"]).text == "from dtd"
    assert seen == ["inner"]


# ---- threads -----------------------------------------------------------------------------------------------

def run(target, *args):
    errors = []

    def wrapped():
        try:
            target(*args)
        except BaseException as exc:  # reported to the test thread
            errors.append(exc)

    thread = threading.Thread(target=wrapped)
    thread.start()
    return thread, errors


def test_a_document_continues_in_another_thread():
    parser = arbo.XMLParser()
    thread, errors = run(parser.feed, b"<root><from-a/>")
    thread.join()
    thread, errors2 = run(parser.feed, b"<from-b/></root>")
    thread.join()
    assert errors == errors2 == []
    assert [child.tag for child in parser.close()] == ["from-a", "from-b"]


def test_errors_of_a_feed_in_another_thread_reach_the_parser_log():
    parser = arbo.XMLParser()
    thread, errors = run(parser.feed, b"<a></b>")
    thread.join()
    assert [type(e) for e in errors] == [arbo.XMLSyntaxError]
    assert [e.type_name for e in parser.feed_error_log] == ["ERR_TAG_NAME_MISMATCH"]
    no_element_found(parser)


def test_threads_feeding_one_parser_take_turns():
    parser = arbo.XMLParser()
    parser.feed(b"<root>")
    threads = [run(lambda n=n: [parser.feed(f"<t{n}/>") for _ in range(200)])[0] for n in range(4)]
    for thread in threads:
        thread.join()
    parser.feed(b"</root>")
    root = parser.close()
    assert len(root) == 800
    assert sorted({child.tag for child in root}) == ["t0", "t1", "t2", "t3"]


def test_feed_from_another_thread_waits_for_the_running_feed():
    late = []

    def start_other_thread(resolver, context):
        thread, errors = run(holder[0].feed, b"<late/></a>")
        late.append((thread, errors))
        return resolver.resolve_string('<!ENTITY x "x">', context)

    holder = []
    parser, _ = dtd_parser(start_other_thread)
    holder.append(parser)
    parser.feed(DTD_DOC + b"<early/>")
    (thread, errors), = late
    thread.join()
    assert errors == []
    root = parser.close()
    assert root.text == "x"
    assert [child.tag for child in root] == ["early", "late"]


def test_separate_parsers_in_separate_threads():
    results = {}

    def work(n):
        parser = arbo.XMLParser()
        for _ in range(50):
            parser.feed(f"<doc n='{n}'>")
            for i in range(20):
                parser.feed(f"<i>{i}</i>".encode())
            parser.feed("</doc>")
            root = parser.close()
            assert root.get("n") == str(n) and len(root) == 20
        results[n] = True

    threads = [run(work, n) for n in range(4)]
    for thread, errors in threads:
        thread.join()
        assert errors == []
    assert sorted(results) == [0, 1, 2, 3]


# ---- HTML ----------------------------------------------------------------------------------------------

HTML = "<html><head><title>T</title></head><body><p class=x>one<P ID=y>tw\u00f6<br>three</body></html>"


@pytest.mark.parametrize("chunks", [
    pytest.param([HTML], id="text"),
    pytest.param(list(HTML), id="text-one-char-at-a-time"),
    pytest.param([HTML.encode()], id="bytes"),
    pytest.param(split_bytes(HTML.encode()), id="bytes-one-at-a-time"),
])
def test_html_feed(chunks):
    expected = xml(arbo.HTML(HTML))
    root = fed(arbo.HTMLParser(), chunks)
    assert xml(root) == expected
    head, body = root
    assert [child.tag for child in head] == ["title"]
    assert [(p.tag, dict(p.attrib)) for p in body] == [("p", {"class": "x"}), ("p", {"id": "y"})]
    assert body[1].text == "tw\u00f6"
    assert body[1][0].tag == "br"


def test_html_feed_fragment_and_moving_nodes():
    parser = arbo.HTMLParser()
    root = fed(parser, ["<div><span>a</span>", "<span>b</span>"])
    other = fed(parser, [b"<section></section>"])
    target = other[0][0]
    for span in list(root[0][0]):
        target.append(span)
    del root, parser
    assert xml(other) == "<html><body><section><span>a</span><span>b</span></section></body></html>"


def test_html_feed_error_log():
    parser = arbo.HTMLParser()
    root = fed(parser, ["<p>a</div>b"])
    assert root is not None
    assert len(parser.feed_error_log) >= 1


# ---- fromstringlist -------------------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    pytest.param(lambda d: [d.encode()[i:i + 5] for i in range(0, len(d.encode()), 5)], id="list-of-bytes"),
    pytest.param(lambda d: [d[i:i + 5] for i in range(0, len(d), 5)], id="list-of-str"),
    pytest.param(lambda d: (d.encode()[i:i + 3] for i in range(0, len(d.encode()), 3)), id="generator-of-bytes"),
    pytest.param(lambda d: (c for c in d), id="generator-of-str"),
    pytest.param(lambda d: tuple(d.encode()[i:i + 7] for i in range(0, len(d.encode()), 7)), id="tuple"),
])
def test_fromstringlist(make):
    assert xml(arbo.fromstringlist(make(DOC))) == xml(arbo.fromstring(DOC.encode()))


def test_fromstringlist_with_parsers():
    html = arbo.fromstringlist(["<p>a", "b</p>"], arbo.HTMLParser())
    assert xml(html) == "<html><body><p>ab</p></body></html>"
    parser = arbo.XMLParser(remove_comments=True)
    assert xml(arbo.fromstringlist([b"<a><!--x-->", b"</a>"], parser=parser)) == "<a/>"


def test_fromstringlist_empty_sequence():
    with pytest.raises(arbo.XMLSyntaxError) as info:
        arbo.fromstringlist([])
    assert info.value.msg == "no element found"


def test_fromstringlist_syntax_error():
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.fromstringlist([b"<a>", b"</b>"])
    assert arbo.fromstringlist([b"<ok/>"]).tag == "ok"


def test_fromstringlist_bad_chunk():
    with pytest.raises(TypeError) as info:
        arbo.fromstringlist([b"<a>", 5, b"</a>"])
    assert str(info.value) == "Parsing requires string data"
    assert arbo.fromstringlist([b"<next/>"]).tag == "next"  # the default parser was not left half fed


def test_fromstringlist_iteration_error():
    def chunks():
        yield b"<a>"
        raise ValueError("stop")

    with pytest.raises(ValueError) as info:
        arbo.fromstringlist(chunks())
    assert str(info.value) == "stop"
    assert arbo.fromstringlist([b"<next/>"]).tag == "next"


def test_fromstringlist_leaves_a_given_parser_as_it_is():
    parser = arbo.XMLParser()

    def chunks():
        yield b"<a>"
        raise ValueError("stop")

    with pytest.raises(ValueError):
        arbo.fromstringlist(chunks(), parser)
    parser.feed(b"</a>")
    assert parser.close().tag == "a"


def test_fromstringlist_uses_python_overrides():
    class Recording(arbo.XMLParser):
        def __init__(self):
            super().__init__()
            self.chunks = []

        def feed(self, data):
            self.chunks.append(data)
            super().feed(data)

        def close(self):
            return ("closed", super().close().tag)

    parser = Recording()
    assert arbo.fromstringlist([b"<a>", b"</a>"], parser) == ("closed", "a")
    assert parser.chunks == [b"<a>", b"</a>"]



def test_text_that_fails_before_anything_was_parsed_ends_the_document():
    parser = arbo.XMLParser()
    with pytest.raises(UnicodeEncodeError):
        parser.feed("\ud800<a/>")
    # the parser is idle again: nothing of that document is pending
    no_element_found(parser)
    parser.feed("<a/>")
    assert parser.close().tag == "a"
