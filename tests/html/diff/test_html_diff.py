"""krux.html.diff: tokens, chunks, the delete clean-up, htmldiff and html_annotate."""
import glob
import random
import re
import subprocess
import sys

import pytest

from conftest import tool_module
from krux import arbo, rovevarir
from krux.html import diff, fragment_fromstring
from krux.html.diff import htmldiff, html_annotate

diffwords = tool_module("fuzz/diffwords.py")


@pytest.mark.parametrize("old, new, expected", [
    pytest.param("Hello World", "Goodbye World", "<ins>Goodbye</ins> <del>Hello</del> World", id="one-word"),
    pytest.param("a b c", "a b c", "a b c", id="identical"),
    pytest.param("", "new text", "<ins>new text</ins> <del></del>", id="empty-old"),
    pytest.param("<p>Hello World</p>", "<p>Hello World</p><p>New para</p>",
                 "<p>Hello World</p> <p><ins>New para</ins></p>", id="inserted-paragraph"),
    pytest.param("<p>one two</p>", "<p>one</p>", "<p>one <del>two</del> </p>", id="deleted-word"),
    pytest.param('<a href="x">link</a>', '<a href="x">link</a>', '<a href="x">link</a>', id="unchanged-link"),
    pytest.param("x </div> Text", "x", "x <del>Text</del>", id="stray-end-tag"),
    pytest.param("<b>bold</b> words", "<i>bold</i> words", "<i>bold</i> words", id="markup-only-change"),
])
def test_htmldiff(old, new, expected):
    assert htmldiff(old, new) == expected


def test_link_target_is_escaped():
    out = htmldiff('<a href="x">link</a>', '<a href="&lt;script&gt;alert(1)&lt;/script&gt;">link</a>')
    assert "<script>" not in out
    assert "Link: &lt;script&gt;" in out
    # the output is a fragment that parses back with the same link target
    link = fragment_fromstring(out, create_parent=True).find(".//a")
    assert link.get("href") == "<script>alert(1)</script>"


@pytest.mark.parametrize("fragment", [
    pytest.param("<p>a<!-- comment -->b</p>", id="comment"),
    pytest.param("<p>a<?pi x?>b</p>", id="pi"),
])
def test_comments_and_pis_make_no_tags(fragment):
    chunks = list(diff.flatten_el(diff.parse_html(fragment), include_hrefs=True, skip_tag=True))
    assert all("<" not in c or c in ("<p>", "</p>") for c in chunks if isinstance(c, str)), chunks
    assert htmldiff(fragment, fragment).replace(" ", "") == "<p>ab</p>"


class Stub:
    """Just enough of an element for the chunk functions."""
    def __init__(self, tag, attrib, text=None, tail=None):
        self.tag, self.attrib, self.text, self.tail = tag, attrib, text, tail

    def __len__(self):
        return 0

    def __iter__(self):
        return iter(())

    def get(self, key, default=None):
        return self.attrib.get(key, default)


def test_names_that_are_no_names_make_no_markup():
    assert diff.start_tag(Stub("p", {"ok": "1", 'a"b': "2", "c<d": "3"})) == '<p ok="1">'
    chunks = list(diff.flatten_el(Stub("x y", {}, text="inner", tail=" tail"), include_hrefs=True))
    assert chunks == ["inner", "tail"]


def test_join_failure_is_raised():
    class Odd(diff.token):
        def html(self):
            return 5  # not text: the join fails
    saved = diff.tokenize
    try:
        diff.tokenize = lambda html, include_hrefs=True: [Odd(html)]
        with pytest.raises(TypeError):
            htmldiff("a", "b")
    finally:
        diff.tokenize = saved


# ---- tokens and chunks ------------------------------------------------------------------------

def test_tokenize_attaches_tags_to_words():
    tokens = diff.tokenize("Hello <b>big</b> world")
    assert [(str(t), t.pre_tags, t.post_tags, t.trailing_whitespace) for t in tokens] == [
        ("Hello", [], [], " "), ("big", ["<b>"], ["</b> "], ""), ("world", [], [], "")]


@pytest.mark.parametrize("fragment, expected", [
    pytest.param("<p>a</p><p></p><p>b</p>",
                 [("a", ["<p>"], ["</p>"]), ("b", ["<p>", "</p>", "<p>"], ["</p>"])], id="empty-paragraph"),
    pytest.param("<p></p>", [("", ["<p>", "</p>"], [])], id="tags-only"),
    pytest.param("   ", [("", [], [])], id="whitespace-only"),
    pytest.param('<a href="u">w</a>', [("w", ['<a href="u">'], []), ("u", [], ["</a>"])], id="link"),
])
def test_tokenize_table(fragment, expected):
    assert [(str(t), t.pre_tags, t.post_tags) for t in diff.tokenize(fragment)] == expected


@pytest.mark.parametrize("call, expected", [
    pytest.param(lambda parse: list(diff.flatten_el(parse("<div><br/><br/><p>a b</p><p>c</p></div>"), True)),
                 ["<div>", "<br>", "<br>", "<p>", "a ", "b", "</p>", "<p>", "c", "</p>", "</div>"], id="flatten_el"),
    pytest.param(lambda parse: [(str(t), t.pre_tags, t.post_tags)
                                for t in diff.tokenize(parse("<div><p>a b</p><p>c</p></div>"))],
                 [("a", ["<p>"], []), ("b", [], ["</p>"]), ("c", ["<p>"], ["</p>"])], id="tokenize"),
    pytest.param(lambda parse: htmldiff(parse("<div><p>a b</p><p>c</p></div>"),
                                        parse("<div><p>a x</p><br/><p>c</p></div>")),
                 "<p>a <ins>x</ins> <del>b</del> </p><br><p>c</p>", id="htmldiff"),
])
@pytest.mark.parametrize("parse", [arbo.fromstring, rovevarir.fromstring], ids=["arbo", "rovevarir"])
def test_elements_flatten_by_their_children(parse, call, expected):
    # an objectified element iterates over its same-tag siblings, not over its children
    assert call(parse) == expected


def test_token_classes():
    t = diff.token("w", trailing_whitespace=" ")
    assert repr(t) == "token('w', [], [], ' ')"
    img = diff.tag_token("img", None, "<img>")
    assert str(img) == "<class 'type'>: None" and img.html() == "<img>"
    assert repr(img) == "tag_token(img, None, html_repr=<img>, pre_tags=[], post_tags=[], trailing_whitespace='')"
    assert diff.href_token("") .html() == " Link: "
    assert diff.href_token("u") == diff.token("u")
    assert (diff.token.hide_when_equal, diff.tag_token.hide_when_equal, diff.href_token.hide_when_equal) == \
        (False, False, True)


def test_module_surface():
    namespace = {}
    exec("from krux.html.diff import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == ["html_annotate", "htmldiff"]
    assert diff.InsensitiveSequenceMatcher.threshold == 2
    with pytest.raises(TypeError):
        type("Sub", (diff.InsensitiveSequenceMatcher,), {})
    assert diff._find_words("a  b ") == ["a  ", "b "]
    assert diff._has_start_whitespace("\u00a0x") is None
    assert diff._replace_ins_del("", "<ins>a</DEL><ins class=a><insert>") == "a"
    groups = [(k, [v for _, v in g]) for k, g in diff.group_by_first_item([("b", 1), ("b", 2), ("us", 3), ("b", 4)])]
    assert groups == [("b", [1, 2]), ("us", [3]), ("b", [4])]
    assert not hasattr(diff, "html_escape") and not hasattr(diff, "mark_unbalanced")


@pytest.mark.parametrize("chunks, expected", [
    pytest.param([diff.DEL_START, "<p>", "A ", diff.DEL_END, "<p>", "B", "</p>"],
                 ["<p> ", "<del>", "A", "</del> ", "B", "</p>"], id="start-tag-moves-out"),
    pytest.param(["x ", "</div>", diff.DEL_START, "Text", "</div>", diff.DEL_END],
                 ["x ", "<del>", "Text", "</del> ", "</div>"], id="del-moves-into-div"),
    pytest.param(["a", diff.DEL_START, "</p>", diff.DEL_END], ["a ", "<del>", "</del> "], id="lone-end-tag-dropped"),
    pytest.param([diff.DEL_START, "x ", diff.DEL_END, "y"], ["<del>", "x", "</del> ", "y"], id="at-start"),
    pytest.param([diff.DEL_START, "<p>", diff.DEL_END, "<ins>"], ["<del>", "</del> ", "<ins>"], id="no-shift-into-ins"),
    pytest.param(["a "], ["a "], id="no-markers"),
])
def test_cleanup_delete(chunks, expected):
    diff.cleanup_delete(chunks)
    assert chunks == expected


@pytest.mark.parametrize("chunks, expected", [
    pytest.param([diff.DEL_START, "<p>", "</p>", "<div>", "<b>", "old", "</b>", diff.DEL_END, "d "],
                 ["<del>", "<p>", "</p>", "<b>", "old", "</b>", "</del> ", "d "], id="inner-start-tag"),
    pytest.param(["a ", diff.DEL_START, "x", "</div>", "<p>", "y", "</p>", diff.DEL_END],
                 ["a ", "<del>", "x ", "<p>", "y", "</p>", "</del> "], id="inner-end-tag-parts-words"),
    pytest.param([diff.DEL_START, "<i>", "</p>", "x", diff.DEL_END], ["<del>", "x", "</del> "], id="edges-and-inner"),
])
def test_cleanup_delete_drops_unbalanced_tags_inside_the_run(chunks, expected):
    diff.cleanup_delete(chunks)
    assert chunks == expected


class ListChanger:
    """A chunk whose `startswith` (read by the balance marking) or `__eq__` (by the list's index search) runs
    `change` on the chunk list once."""

    def __init__(self, method, change):
        self.method, self.change, self.chunks = method, change, None

    def _maybe_change(self, method):
        if method == self.method and self.change:
            change, self.change = self.change, None
            change(self.chunks)

    def startswith(self, prefix):
        self._maybe_change("startswith")
        return False

    def __eq__(self, other):
        self._maybe_change("__eq__")
        return False

    __hash__ = None


CHANGED = ("cleanup_delete(): the chunk list changed while its deleted run was being read (by a chunk's own "
           "methods); pass chunks that leave the list alone")


@pytest.mark.parametrize("method, change, before, error", [
    pytest.param("startswith", list.clear, False, CHANGED, id="cleared-while-marking"),
    pytest.param("startswith", lambda c: c.insert(0, "z "), False, CHANGED, id="grown-while-marking"),
    pytest.param("startswith", lambda c: c.pop(0), False, CHANGED, id="shrunk-while-marking"),
    pytest.param("__eq__", lambda c: c.insert(0, "z "), False, CHANGED, id="grown-while-searching"),
    pytest.param("__eq__", list.clear, True, None, id="cleared-before-the-run"),
])
def test_cleanup_delete_with_chunks_that_change_the_list(method, change, before, error):
    evil = ListChanger(method, change)
    run = [diff.DEL_START, evil, "</p>", diff.DEL_END]
    chunks = ["a ", "</p>"] + ([evil] if before else []) + run
    evil.chunks = chunks
    if error is None:
        assert diff.cleanup_delete(chunks) is None
        return
    with pytest.raises(RuntimeError) as info:
        diff.cleanup_delete(chunks)
    assert str(info.value) == error


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda: diff.cleanup_delete(("a",)), TypeError,
                 "Argument 'chunks' has incorrect type (expected list, got tuple)", id="cleanup-tuple"),
    pytest.param(lambda: diff.merge_insert([], ()), TypeError,
                 "Argument 'doc' has incorrect type (expected list, got tuple)", id="insert-tuple"),
    pytest.param(lambda: diff.cleanup_delete([diff.DEL_START, "<del>", diff.DEL_END, "<del>"]), AssertionError,
                 "Unexpected delete tag: '<del>'", id="unexpected-del"),
    pytest.param(lambda: diff.default_markup("t", 1), TypeError, "Expected str, got int", id="markup-int"),
    pytest.param(lambda: diff.default_markup("t", None), TypeError,
                 "cannot pass None into a C function argument that is declared 'not None'", id="markup-none"),
])
def test_argument_errors(call, error, message):
    if error is AssertionError and not __debug__:
        pytest.skip("assertions are off")
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_merge_insert_keeps_unbalanced_tags_outside():
    doc = ["x"]
    diff.merge_insert(["a ", "<p>", "b "], doc)
    assert doc == ["x ", "<ins>", "a", "</ins> ", "<p> ", "<ins>", "b", "</ins> "]


def test_matcher_drops_small_blocks():
    old = "one two three four five six seven eight".split()
    new = "uno dos three cuatro cinco seis siete ocho".split()
    m = diff.InsensitiveSequenceMatcher(a=old, b=new)
    assert m.get_matching_blocks() == [(8, 8, 0)]
    small = diff.InsensitiveSequenceMatcher(a=["a", "x", "c"], b=["b", "x", "d"])
    assert (1, 1, 1) in small.get_matching_blocks()


# ---- fix-up and serialisation ------------------------------------------------------------------

@pytest.mark.parametrize("html, expected", [
    pytest.param("<ins><p>word</p></ins>", "<p><ins>word</ins></p>", id="into-paragraph"),
    pytest.param('<ins class="x">plain <b>bold</b></ins>', '<ins class="x">plain <b>bold</b></ins>', id="inline-kept"),
    pytest.param("<del>a<p>b</p>c<b>d</b></del>",
                 "<del>a</del><p><del>b</del></p><del>c</del><del><b>d</b></del>", id="worked-example"),
    pytest.param("", "", id="empty"),
])
def test_fixup_ins_del_tags(html, expected):
    assert diff.fixup_ins_del_tags(html) == expected


def test_serialize_and_merge_contents():
    root = diff.parse_html("<p>Hi <i>there!</i> you</p>", cleanup=False)
    p = root[0]
    assert diff.serialize_html_fragment(p) == "<p>Hi <i>there!</i> you</p>"
    diff._merge_element_contents(p[0])
    assert diff.serialize_html_fragment(p) == "<p>Hi there! you</p>"
    assert diff.serialize_html_fragment(root, skip_outer=True) == "<p>Hi there! you</p>"
    if __debug__:
        with pytest.raises(AssertionError):
            diff.serialize_html_fragment("<p/>")


# ---- annotation -------------------------------------------------------------------------------

def test_annotate_three_versions():
    out = html_annotate([("Hello World", "v1"), ("Goodbye World", "v2"), ("Goodbye cruel World", "v3")])
    assert out == ('<span title="v2">Goodbye</span> <span title="v3">cruel</span> '
                   '<span title="v1">World</span>')


@pytest.mark.parametrize("label, title", [
    pytest.param("a&b", "a&amp;b", id="ampersand"),
    pytest.param("&lt;", "&amp;lt;", id="entity-escaped-again"),
    pytest.param('"q\'', "&quot;q&#x27;", id="quotes"),
])
def test_annotate_escapes_labels(label, title):
    assert html_annotate([("word", label)]) == '<span title="%s">word</span>' % title


def test_annotate_custom_markup_and_images():
    calls = []
    out = html_annotate([('a <img src="x.png"> b', 1)], markup=lambda text, v: calls.append((text, v)) or text)
    assert calls == [("a", 1), ('<img src="x.png">', 1), ("b", 1)]
    assert out == 'a <img src="x.png"></img> b'  # an empty element with a tail closes
    with pytest.raises(IndexError):
        html_annotate([])


# ---- bad input ---------------------------------------------------------------------------------

@pytest.mark.parametrize("old, new", [
    pytest.param("<p><b>unclosed", "<div></p></i>stray", id="unbalanced"),
    pytest.param("<<>>&&;;", "<p <p>>", id="garbage"),
    pytest.param("", "", id="both-empty"),
    pytest.param("<table><tr><td>a</td></tr></table>", "<ul><li>a<li>b</ul>", id="blocks"),
])
def test_bad_input_gives_parsable_output(old, new):
    out = htmldiff(old, new)
    assert isinstance(out, str)
    fragment_fromstring(out, create_parent=True)


@pytest.mark.parametrize("value", [None, 5, b"bytes"])
def test_non_text_arguments(value):
    with pytest.raises(TypeError):
        htmldiff(value, "x")


def test_element_arguments_keep_their_ins_and_del():
    old = fragment_fromstring("<p>a b</p>", create_parent=True)
    new = fragment_fromstring("<p>a c</p>", create_parent=True)
    assert htmldiff(old, new) == "<p>a <ins>c</ins> <del>b</del> </p>"


@pytest.mark.parametrize("module", ["krux.html.diff", "krux.html._diffcommand"])
def test_command_line(tmp_path, module):
    (tmp_path / "old.html").write_text("Hello World")
    (tmp_path / "new.html").write_text("Goodbye World")
    out = subprocess.run([sys.executable, "-m", module, str(tmp_path / "old.html"),
                          str(tmp_path / "new.html")], capture_output=True, text=True, check=True,
                         env=dict(__import__("os").environ, PYTHONPATH=":".join(sys.path)))
    assert out.stdout.strip() == "<ins>Goodbye</ins> <del>Hello</del> World"


# ---- the word invariant --------------------------------------------------------------------------

@pytest.mark.parametrize("old, new, expected", [
    pytest.param("<p>a b c</p><p></p><div><b>old</b> d e f</div>", "<p>a b c</p><p></p><div><b>new</b> d e f</div>",
                 "<p>a b c</p> <p><ins></ins></p> <div> <ins><b>new</b></ins> <p><del></del></p><del><b>old</b></del>"
                 " d e f</div>", id="unbalanced-start-tag-in-deletion"),
    pytest.param("<div>a b c d e f <b>x</b></div><p>gone</p>", "<div>a b c d e f <b>y</b></div><p>kept</p>",
                 "<div>a b c d e f <ins><b>y</b></ins> </div> <p><ins>kept</ins></p> <del><b>x</b> </del>"
                 "<p><del>gone</del></p>", id="unbalanced-end-tag-in-deletion"),
    pytest.param("<p>a</p><script>if (a<b) f(1);</script> b", "<p>a</p><script>if (a<b) f(2);</script> b",
                 "<p>a</p> <ins><script>if (a<b) f(2);</script></ins> <del><script>if (a<b) f(1);</script></del>"
                 " b", id="changed-script"),
    pytest.param("<style>p > a {}</style> x y", "<style>p > a {}</style> x z",
                 "<style>p > a {}</style> x <ins>z</ins> <del>y</del>", id="unchanged-style"),
    pytest.param("a </body> b c", "a </body> b d", "a <p>b <ins>d</ins> <del>c</del> </p>", id="stray-end-of-body"),
    pytest.param("a </html> b c", "a </html> b d", "a <p>b <ins>d</ins> <del>c</del> </p>", id="stray-end-of-html"),
    pytest.param("<body>a b</body> c", "<body>a d</body> e", "a <ins>d</ins> <del>b</del>", id="page-body-only"),
    pytest.param('<a href="u">u</a>', "<a>u</a> u", "<a>u</a> <ins>u</ins> <del> Link: u</del>", id="link-became-word"),
    pytest.param("<a>u</a> u", '<a href="u">u</a>', '<a href="u">u <ins> Link: u</ins> </a> <del>u</del>',
                 id="word-became-link"),
    pytest.param('<p><a href="w">u</a> <a href="u">v</a> <a href="v">u</a></p>',
                 '<p><a href="w">u</a> <a href="u">u</a> <a href="w">u</a></p>',
                 '<p><a href="w">u</a> <del>v</del> <ins><a href="u">u Link: u </a></ins> <del> Link: u u</del> '
                 '<ins><a href="w">u Link: w </a></ins> <del> Link: v</del> </p>', id="insertion-after-changed-links"),
])
def test_words_stay_on_their_side(old, new, expected):
    out = htmldiff(old, new)
    assert out == expected
    assert diffwords.check(diff, fragment_fromstring, old, new, out) is None


@pytest.mark.parametrize("fragment, expected", [
    pytest.param("a <b>x</body> y </html> z", "<div>a <b>x</b><p> y </p><p> z</p></div>", id="body-and-html"),
    pytest.param("a</body><p>b</p></html>c<!--k-->d", "<div>a<p>b</p><p>c<!--k-->d</p></div>", id="comment-after"),
    pytest.param("<p>a</p></div>b</body>c", "<div><p>a</p>b<p>c</p></div>", id="closed-wrapper"),
    pytest.param("x</html><title>t</title>y", "<div>x<title>t</title><p>y</p></div>", id="title-after"),
    pytest.param("x</body></body>y", "<div>x<p>y</p></div>", id="twice"),
])
def test_fragment_keeps_content_after_stray_page_end_tags(fragment, expected):
    assert arbo.tostring(fragment_fromstring(fragment, create_parent=True), encoding="unicode") == expected


# real pages (Debian's libxslt1-dev and docbook5-xml documentation, installed by scripts/common.sh)
PAGES = sorted(glob.glob("/usr/share/doc/libxslt1-dev/**/*.html", recursive=True) +
               glob.glob("/usr/share/doc/docbook5-xml/docs/*.html"))
EDIT_TAGS = ["</div>", "<div>", "<p>", "</p>", "</body>", "</html>", "<b>", "</b>", "<table>", "<td>", "</td>",
             "<li>", "</ul>", "<pre>", "</pre>", '<a href="x">', "</a>", "<br>", '<img src="y">', "<script>",
             "</script>", "<h1>", "</h1>"]
EDIT_WORDS = ["alpha", "beta", "gamma", "x"]
_ITEMS = re.compile(r"(<[^>]*>)")


def page_sample(rng, size=2500):
    """A piece of a random page's body, from a random tag on."""
    with open(rng.choice(PAGES), encoding="utf-8", errors="replace") as f:
        text = f.read()
    body = re.search(r"<body.*?>", text, re.I | re.S)
    if body:
        text = text[body.end():]
    starts = [m.start() for m in re.finditer("<", text)] or [0]
    start = rng.choice(starts)
    return text[start:start + size]


def edited(rng, text):
    """The text with a few edits of its tags and words: spans deleted or copied elsewhere, stray tags
    inserted, tags removed, words replaced."""
    items = [item for item in _ITEMS.split(text) if item]
    for _ in range(rng.randint(1, 5)):
        op = rng.randrange(5)
        at, n = rng.randrange(len(items) + 1), rng.randint(1, 12)
        if op == 0:
            del items[at:at + n]
        elif op == 1:
            source = rng.randrange(len(items) + 1)
            items[at:at] = items[source:source + n]
        elif op == 2:
            items.insert(at, rng.choice(EDIT_TAGS))
        else:
            kinds = [k for k, item in enumerate(items) if item.startswith("<") == (op == 3) and item.strip()]
            if not kinds:
                continue
            k = rng.choice(kinds)
            if op == 3:
                del items[k]
            else:
                words = items[k].split()
                words[rng.randrange(len(words))] = rng.choice(EDIT_WORDS)
                items[k] = " ".join(words) + " "
    return "".join(items)


@pytest.mark.skipif(not PAGES, reason="the Debian HTML documentation is not installed")
def test_word_invariant_over_edited_real_pages():
    rng = random.Random(26)
    for case in range(150):
        old = page_sample(rng)
        new = edited(rng, old)
        if rng.random() < 0.5:
            old, new = new, old
        problem = diffwords.check(diff, fragment_fromstring, old, new, htmldiff(old, new))
        assert problem is None, "case %d: %s\nold: %r\nnew: %r" % (case, problem, old, new)
