"""Constructors and setters that take attribute dictionaries and keywords own every reference they keep or drop:
the reference counts of None, True and False are the same before and after many calls (immortal on 3.12+, where
this checks nothing)."""
import gc
import sys

import pytest

from krux import arbo
from krux import builder
from krux import rovevarir as R

CALLS = 400


class Item(arbo.ElementBase):
    pass


class Tagged(arbo.ElementBase):
    TAG = "{urn:t}tagged"
    PARSER = None
    HTML = False


def refused(call, error=TypeError):
    def run():
        try:
            call()
        except error:
            pass
    return run


def counts():
    gc.collect()
    return [sys.getrefcount(value) for value in (None, True, False)]


parent = arbo.Element("parent")
target = arbo.Element("target", a="1")
parser = arbo.XMLParser()
maker = builder.ElementMaker(nsmap={None: "urn:d", "p": "urn:p"})


def sub_element(*args, **kwargs):
    arbo.SubElement(parent, "child", *args, **kwargs)
    del parent[:]


@pytest.mark.parametrize("call", [
    pytest.param(lambda: arbo.Element("a", id="1"), id="Element-keywords"),
    pytest.param(lambda: arbo.Element("a", {"id": "1"}), id="Element-attrib"),
    pytest.param(lambda: arbo.Element("a", attrib=None, nsmap=None), id="Element-none-maps"),
    pytest.param(lambda: arbo.Element("a", {"id": "1"}, {None: "urn:d", "p": "urn:p"}, x="2"), id="Element-all"),
    pytest.param(refused(lambda: arbo.Element("a", attrib=5)), id="Element-bad-attrib"),
    pytest.param(refused(lambda: arbo.Element("a", x=None)), id="Element-none-value"),
    pytest.param(lambda: sub_element(id="1"), id="SubElement-keywords"),
    pytest.param(lambda: sub_element({"id": "1"}, {None: "urn:d"}), id="SubElement-maps"),
    pytest.param(lambda: Item(id="1"), id="ElementBase-keywords"),
    pytest.param(lambda: Item(attrib={"id": "1"}), id="ElementBase-attrib-keyword"),
    pytest.param(lambda: Item(nsmap={None: "urn:d"}), id="ElementBase-nsmap-keyword"),
    pytest.param(lambda: Item("text", attrib={"id": "1"}, nsmap={None: "urn:d"}, x="1"), id="ElementBase-all"),
    pytest.param(lambda: Item(), id="ElementBase-empty"),
    pytest.param(lambda: Item("t", arbo.Element("c"), "tail", Item), id="ElementBase-children"),
    pytest.param(lambda: Tagged(id="1"), id="ElementBase-class-fields"),
    pytest.param(refused(lambda: Item(attrib=5)), id="ElementBase-bad-attrib"),
    pytest.param(lambda: target.makeelement("b", id="1"), id="makeelement-keywords"),
    pytest.param(lambda: target.makeelement("b", {"id": "1"}, {None: "urn:d"}), id="makeelement-maps"),
    pytest.param(lambda: parser.makeelement("b", {"id": "1"}, x="2"), id="parser-makeelement"),
    pytest.param(lambda: target.set("b", "2"), id="set"),
    pytest.param(refused(lambda: target.set("b", None)), id="set-none"),
    pytest.param(lambda: target.attrib.update({"c": "3"}), id="attrib-update-dict"),
    pytest.param(lambda: target.attrib.update([("d", "4")]), id="attrib-update-pairs"),
    pytest.param(lambda: target.attrib.pop("missing", None), id="attrib-pop-default"),
    pytest.param(lambda: target.get("missing"), id="get-missing"),
    pytest.param(lambda: R.Element("a", id="1"), id="rovevarir-Element-keywords"),
    pytest.param(lambda: R.Element("a", {"id": "1"}, {None: "urn:d"}), id="rovevarir-Element-maps"),
    pytest.param(lambda: R.DataElement(5, id="1"), id="rovevarir-DataElement-keywords"),
    pytest.param(lambda: R.DataElement(None, {"id": "1"}), id="rovevarir-DataElement-none"),
    pytest.param(lambda: R.DataElement(True, _pytype="bool"), id="rovevarir-DataElement-true"),
    pytest.param(lambda: R.DataElement(False, nsmap={"x": "urn:x"}), id="rovevarir-DataElement-false"),
    pytest.param(lambda: R.E.root(R.E.a("1"), True, None, {"k": "v"}, id="1"), id="rovevarir-E"),
    pytest.param(lambda: builder.E.a({"id": "1"}, "text", x="2"), id="builder-E"),
    pytest.param(lambda: maker("a", {"id": "1"}, maker.b(y="3")), id="builder-ElementMaker-nsmap"),
])
def test_reference_counts_balanced(call):
    call()  # first calls may fill caches
    before = counts()
    for _ in range(CALLS):
        call()
    after = counts()
    # one reference gained or lost per call is a fault; a few kept by caches are not
    assert [abs(a - b) < CALLS // 4 for a, b in zip(before, after)] == [True, True, True], (before, after)
