"""A document another library read without a dictionary (XML_PARSE_NODICT) keeps its names in strings of their
own, not interned: every way of selecting elements by name must find in it what it finds in the same document
read with a dictionary."""
import gc

import pytest

import krux.arbo as arbo
from conftest import adopted_root, build_only_module
from test_find_native import DOC, PATHS

TEXT = b"""<r xmlns:n='urn:n'><div>t</div><p><div x='1'>u</div><!--c--><n:div/><span/><div/></p>
<n:q><n:div>w</n:div></n:q><p><div>v</div></p></r>"""


def shape(answer):
    """An answer made comparable across documents: elements as their tag, text and position."""
    if arbo.iselement(answer):
        return ("element", answer.tag, answer.text, answer.sourceline)
    if isinstance(answer, tuple):
        return tuple(shape(a) for a in answer)
    if isinstance(answer, (str, bytes, int, type(None))):
        return answer
    return [shape(a) for a in answer]


def stripped(function, *tags):
    def strip(r):
        function(r, *tags)
        return arbo.tostring(r)
    return strip


SELECTIONS = {
    "iter": lambda r: r.iter("div"),
    "iter-ns-any-name": lambda r: r.iter("{urn:n}*"),
    "iter-any-ns": lambda r: r.iter("{*}div"),
    "iter-no-ns": lambda r: r.iter("{}div"),
    "iter-several": lambda r: r.iter("span", "{urn:n}q", arbo.Comment),
    "iter-list": lambda r: r.iter(["div", "zzz"]),
    "getiterator": lambda r: r.getiterator("div"),
    "iterdescendants": lambda r: r.iterdescendants("div"),
    "iterchildren": lambda r: r[1].iterchildren("div"),
    "iterchildren-reversed": lambda r: r[1].iterchildren("div", reversed=True),
    "itersiblings": lambda r: r[0].itersiblings("p"),
    "itersiblings-preceding": lambda r: r[3].itersiblings("div", preceding=True),
    "iterancestors": lambda r: r[1][0].iterancestors("p"),
    "iterancestors-any-ns": lambda r: r[2][0].iterancestors("{*}q"),
    "iterwalk": lambda r: arbo.iterwalk(r, events=("start", "end"), tag="div"),
    "iterwalk-ns": lambda r: arbo.iterwalk(r, tag="{urn:n}*"),
    "find": lambda r: r.find("div"),
    "find-descendant": lambda r: r.find(".//div"),
    "findall": lambda r: r.findall(".//div"),
    "findall-child-presence": lambda r: r.findall("p[div]"),
    "findall-child-text": lambda r: r.findall("p[div='v']"),
    "findall-own-text": lambda r: r.findall(".//div[.='u']"),
    "findall-position": lambda r: r.findall(".//div[2]"),
    "findall-attribute": lambda r: r.findall(".//div[@x='1']"),
    "findall-any-ns": lambda r: r.findall(".//{*}div"),
    "iterfind": lambda r: r.iterfind("p/div"),
    "findtext": lambda r: r.findtext("p/div"),
    "tree-find": lambda r: r.getroottree().find("p/div"),
    "strip_tags": stripped(arbo.strip_tags, "p"),
    "strip_elements": stripped(arbo.strip_elements, "{*}div"),
}


@pytest.mark.parametrize("select", SELECTIONS.values(), ids=SELECTIONS.keys())
def test_selection_by_name(dictless, select):
    bare, interned = dictless(TEXT)
    answer = shape(select(bare))
    assert answer == shape(select(interned))
    assert answer  # each selects something


@pytest.mark.parametrize("path", PATHS)
def test_element_path(dictless, path):
    bare, interned = dictless(DOC)
    assert shape(bare.findall(path)) == shape(interned.findall(path))
    assert shape(bare.iterfind(path)) == shape(interned.iterfind(path))


HTML = b"<html><body><div>t</div><p><div>u</div><span/></p></body></html>"
HTML_SELECTIONS = {
    "iter": lambda r: r.iter("div"),
    "find-descendant": lambda r: r.find(".//div"),
    "findall-child-text": lambda r: r.findall("body[div='t']"),
    "iterchildren": lambda r: r[0].iterchildren("p"),
}


@pytest.mark.parametrize("select", HTML_SELECTIONS.values(), ids=HTML_SELECTIONS.keys())
def test_html_selection_by_name(dictless, select):
    bare, interned = dictless(HTML, html=True)
    answer = shape(select(bare))
    assert answer == shape(select(interned))
    assert answer


OBJECT_TEXT = b"<r xmlns:n='urn:n'><div>t</div><div>v</div><n:div>w</n:div><p><q>x</q></p></r>"
OBJECT_READS = {
    "child": lambda r, module: r.div,
    "same-tag-sibling": lambda r, module: r.div[1],
    "same-tag-count": lambda r, module: len(r.div),
    "namespaced-child": lambda r, module: getattr(r, "{urn:n}div"),
    "object-path": lambda r, module: module.ObjectPath("r.p.q").find(r),
    "object-path-index": lambda r, module: module.ObjectPath("r.div[1]").find(r),
}


@pytest.mark.parametrize("read", OBJECT_READS.values(), ids=OBJECT_READS.keys())
def test_objectified_child_by_name(dictless, rovevarir, read):
    bare, interned = dictless(OBJECT_TEXT, parser=rovevarir.makeparser())
    assert shape(read(bare, rovevarir)) == shape(read(interned, rovevarir))


MOVES = {
    "append-known-name": (lambda bare, t: t.append(bare[0]), lambda t: t.findall("div")),
    "append-new-name": (lambda bare, t: t.append(bare[1]), lambda t: t.find("span")),
    "insert-subtree": (lambda bare, t: t.insert(0, bare[2]), lambda t: list(t.iter("q", "em"))),
    "attribute-name": (lambda bare, t: t.append(bare[2]), lambda t: t.findall(".//*[@lang='en']")),
    "extend": (lambda bare, t: t.extend(list(bare)), lambda t: list(t.iterchildren("span", "div"))),
}


@pytest.mark.parametrize("move, select", MOVES.values(), ids=MOVES.keys())
def test_moved_into_a_document_with_a_dictionary(dictless, move, select):
    """Elements moved out of a document without a dictionary are found by name in their new document."""
    answers = []
    for root in dictless(b"<r><div>t</div><span/><q lang='en'><em/></q></r>"):
        target = arbo.fromstring("<t><div/></t>")
        move(root, target)
        answers.append(shape(select(target)))
        assert shape(select(arbo.fromstring(arbo.tostring(target)))) == answers[-1]
    assert answers[0] == answers[1]
    assert answers[0]


# ---- moved into a document without a dictionary while allocations fail: all names copied, or no move ----

fm = build_only_module("_kruxtest")
INTO_BARE = {
    "replace": lambda bare, s: bare.replace(bare[0], s[0]),
    "append": lambda bare, s: bare.append(s[0]),
    "insert": lambda bare, s: bare.insert(0, s[0]),
    "addnext": lambda bare, s: bare[0].addnext(s[0]),
    "addprevious": lambda bare, s: bare[1].addprevious(s[0]),
    "extend": lambda bare, s: bare.extend([s[0]]),
}


@pytest.mark.parametrize("move", INTO_BARE.values(), ids=INTO_BARE.keys())
def test_moved_into_a_document_without_a_dictionary_whatever_allocation_fails(move):
    # a name the copy failed for stayed the dictionary's, which the document freed ("free(): invalid pointer")
    def made():
        return adopted_root(b"<r><a/><b/></r>", dictionary=False), arbo.fromstring(
            "<s xmlns:n='urn:n'><n:q z='1' n:y=' '><em>t</em> <x/></n:q> \n</s>")
    bare, source = made()
    before = arbo.tostring(bare), arbo.tostring(source)
    move(bare, source)
    after = arbo.tostring(bare), arbo.tostring(source)
    for at in range(60):
        bare, source = made()
        fm.fm_arm(at, at + 1)
        try:
            move(bare, source)
            outcomes = [after]
        except MemoryError:
            outcomes = [before, after]  # (a move that failed half way completes, then says so)
        finally:
            _, failed = fm.fm_disarm()
        assert (arbo.tostring(bare), arbo.tostring(source)) in outcomes
        del bare, source
        gc.collect()  # frees both documents
        if not failed:
            break
