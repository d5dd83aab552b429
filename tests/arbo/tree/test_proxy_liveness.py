"""The registry frees a detached tree with its last proxy, and finding that out costs constant time per
dropped proxy (counted by the test-only module, never timed)."""
import copy
import gc
import random

import pytest

import krux.arbo as arbo
from conftest import tool_module

kt = pytest.importorskip("_kruxtest")
liveness = tool_module("fuzz/targets/liveness.py")  # the random edits, shared with the fuzzing harness

N = 20000
# nodes looked at per dropped proxy; the old climb-and-scan rule needed about N/2 in each scenario
STEPS_PER_PROXY = 12


def detached_children(n):
    root = arbo.Element("root")
    top = arbo.SubElement(root, "top")
    for _ in range(n):
        arbo.SubElement(top, "c").tail = "t"
    kids = list(top)
    root.remove(top)
    return root, kids


def drop_detached_children(order):
    def run(n):
        _, kids = detached_children(n)
        indexes = list(range(n))
        if order == "reverse":
            indexes.reverse()
        elif order == "random":
            random.Random(5).shuffle(indexes)
        for i in indexes:
            kids[i] = None
    return run


def chain_by_subelement(n):
    element = arbo.Element("root")
    for _ in range(n):
        element = arbo.SubElement(element, "x")


def chain_by_append(n):
    element = arbo.Element("root")
    for _ in range(n):
        child = arbo.Element("x")
        element.append(child)
        element = child


def deep_chain(n, detached=False):
    root = arbo.Element("root")
    element = root
    for _ in range(n):
        element = arbo.SubElement(element, "x")
    if detached:
        top = root[0]
        root.remove(top)
        return top
    return root


def iterate(how, detached=False):
    def run(n):
        root = deep_chain(n, detached)
        if how == "iter":
            for _ in root.iter():
                pass
        elif how == "iterdescendants":
            for _ in root.iterdescendants():
                pass
        else:
            for _ in arbo.iterwalk(root, events=("start", "end")):
                pass
    return run


def iterate_parsed(n):
    data = b"<a>" * n + b"</a>" * n
    root = arbo.fromstring(data, arbo.XMLParser(huge_tree=True))
    for _ in root.iter():
        pass


@pytest.mark.parametrize("scenario", [
    pytest.param(drop_detached_children("document"), id="detached-children-document-order"),
    pytest.param(drop_detached_children("reverse"), id="detached-children-reverse-order"),
    pytest.param(drop_detached_children("random"), id="detached-children-random-order"),
    pytest.param(chain_by_subelement, id="chain-subelement"),
    pytest.param(chain_by_append, id="chain-append"),
    pytest.param(iterate("iter"), id="chain-iter"),
    pytest.param(iterate("iterdescendants"), id="chain-iterdescendants"),
    pytest.param(iterate("iterwalk"), id="chain-iterwalk"),
    pytest.param(iterate("iter", detached=True), id="detached-chain-iter"),
    pytest.param(iterate_parsed, id="parsed-chain-iter"),
])
def test_dropping_proxies_costs_constant_work_each(scenario):
    gc.collect()
    before = kt.liveness_steps()
    scenario(N)
    gc.collect()
    assert kt.liveness_steps() - before <= STEPS_PER_PROXY * N


@pytest.fixture
def freed():
    gc.collect()
    kt.freed_nodes_start()
    yield kt.freed_nodes_count
    kt.freed_nodes_stop()


@pytest.mark.parametrize("order", ["document", "reverse", "random"])
def test_detached_tree_goes_with_its_last_proxy(freed, order):
    root, kids = detached_children(50)  # root keeps the document
    indexes = list(range(50))
    if order == "reverse":
        indexes.reverse()
    elif order == "random":
        random.Random(3).shuffle(indexes)
    for i in indexes[:-1]:
        kids[i] = None
        assert freed() == 0
    kids[indexes[-1]] = None
    assert freed() == 51  # the top and its children


@pytest.mark.parametrize("edit, freed_count", [
    # the top is cut out of its tree while its descendants keep proxies; dropping them frees it
    pytest.param(lambda root, other, a: root.remove(a), 3, id="remove"),
    pytest.param(lambda root, other, a: root.replace(a, arbo.Element("n")), 3, id="replace"),
    pytest.param(lambda root, other, a: root.__delitem__(0), 3, id="delitem"),
    # moved back into a tree: nothing goes with the proxies
    pytest.param(lambda root, other, a: (root.remove(a), root.append(a)), 0, id="remove-then-append"),
    pytest.param(lambda root, other, a: other.append(a), 0, id="moved-to-another-document"),
])
def test_cut_out_tree_is_freed_once_unreferenced(freed, edit, freed_count):
    root = arbo.Element("root")
    other = arbo.Element("other")
    a = arbo.SubElement(root, "a")
    b = arbo.SubElement(a, "b")
    c = arbo.SubElement(b, "c")
    edit(root, other, a)
    del a
    assert freed() == 0
    del b
    assert freed() == 0
    del c
    assert freed() == freed_count


def test_moved_child_leaves_the_detached_tree(freed):
    root = arbo.Element("root")
    top = arbo.SubElement(root, "top")
    x = arbo.SubElement(top, "x")
    y = arbo.SubElement(top, "y")
    root.remove(top)
    del top
    root.append(x)  # x is attached now; the detached tree keeps only y
    del y
    assert freed() == 2  # top and y
    del x
    assert freed() == 2
    assert root[0].tag == "x"


def test_subtree_cut_out_of_a_detached_tree_is_a_tree_of_its_own(freed):
    root, kids = detached_children(3)
    top = kids[0].getparent()
    del kids
    first = top[0]
    inner = arbo.SubElement(first, "inner")
    top.remove(first)
    del first
    assert freed() == 0
    del inner
    assert freed() == 2  # first and inner; top keeps its other children
    assert len(top) == 2


def test_sibling_tops_keep_each_other(freed):
    root = arbo.Element("root")
    a = arbo.SubElement(root, "a")
    root.remove(a)
    b = arbo.Element("b")
    arbo.SubElement(b, "bb")
    a.addnext(b)
    del b
    assert freed() == 0
    assert a.getnext().tag == "b"
    assert a.getnext()[0].tag == "bb"


@pytest.mark.parametrize("make", [
    pytest.param(lambda: arbo.Comment("c"), id="comment"),
    pytest.param(lambda: arbo.ProcessingInstruction("p", "x"), id="pi"),
    pytest.param(lambda: arbo.Entity("amp"), id="entity"),
])
def test_cut_out_leaf_nodes_go_with_their_proxy(freed, make):
    root = arbo.Element("root")
    root.append(make())
    root.append(make())
    first, second = root[0], root[1]
    root.remove(first)
    arbo.strip_elements(root, first.tag, with_tail=False)  # cut out by the strip path
    assert len(root) == 0
    del first
    assert freed() == 1
    del second
    assert freed() == 2


def test_deep_proxy_keeps_a_detached_chain(freed):
    top = deep_chain(1000, detached=True)
    doc = top.getroottree()
    deepest = list(top.iter())[-1]
    gc.collect()
    del top
    assert freed() == 0
    assert deepest.getparent().tag == "x"
    del deepest
    assert freed() == 1000


def test_copies_and_their_parts(freed):
    root = deep_chain(5)
    dup = copy.deepcopy(root[0])
    leaf = list(dup.iter())[-1]
    del dup
    assert freed() == 0
    del leaf
    assert freed() == 5


def _check_tickets():
    proxies = [o for o in gc.get_objects() if isinstance(o, arbo._Element) and arbo.iselement(o)]
    per_record = {}
    for proxy in proxies:
        kind, ticket, count, attached, top = kt.liveness_ticket(proxy)
        assert kind != "unknown"
        assert (kind == "attached") == attached
        if kind == "record":
            per_record.setdefault(ticket, []).append((count, top))
    for ticket, members in per_record.items():
        assert {count for count, _ in members} == {len(members)}
        assert len({top for _, top in members}) == 1  # a record never spans two trees


# two fixed sequences here; the fuzzing harness's "liveness" target runs as many more as a fuzz run lasts
@pytest.mark.parametrize("seed", range(2))
def test_random_edits_keep_tickets_right(seed):
    rnd = random.Random(seed)
    docs = [arbo.Element("r%d" % i) for i in range(3)]
    pool = list(docs)
    for step in range(400):
        liveness.random_edit(arbo, rnd, pool)
        if step % 20 == 0:
            _check_tickets()
    _check_tickets()
    del pool, docs
    gc.collect()
