import copy
import gc
import os
import resource
import threading

import pytest

import krux.arbo as arbo


def xml(el):
    return arbo.tostring(el).decode()


def in_thread(make):
    """Runs make() in another thread: its documents use that thread's name dictionary."""
    box = []
    worker = threading.Thread(target=lambda: box.append(make()))
    worker.start()
    worker.join()
    return box.pop()


# ---- namespaces -------------------------------------------------------------------------------------

def test_redundant_declaration_is_dropped():
    parent = arbo.fromstring('<p xmlns:q="urn:a"/>')
    child = arbo.fromstring('<c xmlns:p="urn:a" p:x="1"><p:d/></c>')
    parent.append(child)
    assert xml(parent) == '<p xmlns:q="urn:a"><c q:x="1"><q:d/></c></p>'
    assert child[0].tag == "{urn:a}d" and child.get("{urn:a}x") == "1"


def test_declaration_from_old_ancestors_follows_a_removed_element():
    root = arbo.fromstring('<r xmlns:n="urn:n"><n:a n:b="1"><n:c/></n:a>tail</r>')
    a = root[0]
    root.remove(a)
    del root
    gc.collect()
    assert xml(a) == '<n:a xmlns:n="urn:n" n:b="1"><n:c/></n:a>tail'


def test_moved_subtree_that_redeclares_the_prefix_keeps_its_namespaces():
    outer = arbo.fromstring('<o xmlns:p="urn:a"/>')
    inner = arbo.fromstring('<i xmlns:q="urn:a" xmlns:p="urn:b"><q:x/><p:y/></i>')
    outer.append(inner)
    assert [el.tag for el in inner] == ["{urn:a}x", "{urn:b}y"]
    reparsed = arbo.fromstring(arbo.tostring(outer))
    assert [el.tag for el in reparsed[0]] == ["{urn:a}x", "{urn:b}y"]


def test_prefixed_attribute_never_takes_a_default_declaration():
    target = arbo.fromstring('<t xmlns="urn:a"/>')
    moved = arbo.fromstring('<m xmlns:a="urn:a" a:att="v"><a:k a:att="w"/></m>')
    target.append(moved)
    reparsed = arbo.fromstring(arbo.tostring(target))
    assert reparsed[0].get("{urn:a}att") == "v"
    assert reparsed[0][0].get("{urn:a}att") == "w"


def test_xml_namespace_attributes_survive_the_source_document():
    source = arbo.fromstring('<s><e xml:lang="de"/></s>')
    e = source[0]
    target = arbo.Element("t")
    target.append(e)
    del source
    gc.collect()
    assert e.get("{http://www.w3.org/XML/1998/namespace}lang") == "de"
    assert xml(target) == '<t><e xml:lang="de"/></t>'


@pytest.mark.parametrize("read", [
    pytest.param(lambda e: e.get("t"), id="attribute"),
    pytest.param(lambda e: arbo.tostring(e, method="text"), id="text-method"),
    pytest.param(lambda e: [n.text for n in e], id="entity-proxy"),
])
def test_entity_references_outlive_the_source_document(read):
    parser = arbo.XMLParser(resolve_entities=False)
    source = arbo.fromstring('<!DOCTYPE r [<!ENTITY e "v">]><r><a t="x&e;y">&e;</a></r>', parser)
    a = source[0]
    target = arbo.Element("t")
    target.append(a)
    del source
    gc.collect()
    read(a)  # the declaration went with the source document: nothing may still point into it
    # the attribute's reference became the text it stood for: the value is kept
    assert xml(target) == '<t><a t="xvy">&e;</a></t>'
    assert a.get("t") == "xvy"


@pytest.mark.parametrize("target_doctype", [
    pytest.param("", id="target-without-declaration"),
    pytest.param('<!DOCTYPE t [<!ENTITY e "other"><!ENTITY f "&f;">]>', id="target-declares-them-otherwise"),
])
@pytest.mark.parametrize("how", ["append", "deepcopy", "copy-then-append"])
def test_entity_references_in_attribute_values_keep_their_text_in_another_document(target_doctype, how):
    parser = arbo.XMLParser(resolve_entities=False)
    source = arbo.fromstring('<!DOCTYPE r [<!ENTITY e "v"><!ENTITY f "1&e;2">]><r><a t="x&e;y" u="&f;&amp;"/></r>',
                             parser)
    target = arbo.fromstring(target_doctype + "<t/>", parser)
    if how == "append":
        target.append(source[0])
    elif how == "deepcopy":
        target.append(copy.deepcopy(source[0]))
    else:
        target.append(source[0].__copy__())
    del source
    gc.collect()
    assert target[0].items() == [("t", "xvy"), ("u", "1v2&")]
    assert arbo.fromstring(arbo.tostring(target), parser)[0].items() == [("t", "xvy"), ("u", "1v2&")]


def test_entity_references_in_attribute_values_stay_within_their_document():
    parser = arbo.XMLParser(resolve_entities=False)
    root = arbo.fromstring('<!DOCTYPE r [<!ENTITY e "v">]><r><a t="x&e;y"/><b/></r>', parser)
    root[1].append(root[0])
    assert arbo.tostring(root[0]) == b'<b><a t="x&e;y"/></b>'
    assert root[0][0].get("t") == "xvy"


# ---- documents and dictionaries ---------------------------------------------------------------------

def test_proxies_inside_a_moved_subtree_follow_it():
    source = arbo.fromstring("<s><a><b><c/></b></a></s>")
    a = source[0]
    b, c = a[0], a[0][0]
    target = arbo.Element("t")
    target.append(a)
    del source
    gc.collect()
    assert c.getparent() is b and b.getparent() is a and a.getparent() is target
    assert xml(target) == "<t><a><b><c/></b></a></t>"


def test_subtree_from_another_thread_outlives_its_document():
    source = in_thread(lambda: arbo.fromstring('<t a="v"><u xml:lang="en" k="w">  </u>  tail  <!--c--><?p x?></t>'))
    u = source[0]
    target = arbo.fromstring("<m/>")
    target.append(u)
    target.append(source[0])
    target.append(source[0])
    del source
    gc.collect()
    assert xml(target) == '<m><u xml:lang="en" k="w">  </u>  tail  <!--c--><?p x?></m>'
    assert u.tag == "u" and u.get("k") == "w"
    del u
    target[:] = []
    gc.collect()


def test_element_from_another_thread_replaced_and_assigned():
    source = in_thread(lambda: arbo.fromstring("<t><a>x</a>ta<b/>tb</t>"))
    target = arbo.fromstring("<m><z/>tz</m>")
    target.replace(target[0], source[0])
    target[0] = source[0]
    target.insert(0, in_thread(lambda: arbo.Element("w")))
    del source
    gc.collect()
    assert xml(target) == "<m><w/><b/>tb</m>"


def test_a_million_moves_keep_memory_flat():
    one = arbo.fromstring('<a xmlns:n="urn:n"/>')
    two = arbo.fromstring('<b xmlns:m="urn:n"/>')
    moving = arbo.fromstring('<n:e xmlns:n="urn:n" n:x="1"><n:f/>ft</n:e>')
    moving.tail = "t"
    # AddressSanitizer's quarantine keeps freed memory, so the size says nothing there: fewer moves give it
    # the same code paths to check
    asan = "asan" in os.environ.get("LD_PRELOAD", "")
    for i in range(100000 // (20 if asan else 1)):
        (two if i % 2 == 0 else one).append(moving)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for i in range(1000000 // (20 if asan else 1)):
        (two if i % 2 == 0 else one).append(moving)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if not asan:
        assert after - before < 10 * 1024  # kilobytes
    assert xml(one) == '<a xmlns:n="urn:n"><n:e n:x="1"><n:f/>ft</n:e>t</a>'
    assert xml(two) == '<b xmlns:m="urn:n"/>'


# ---- copies -----------------------------------------------------------------------------------------

def test_copy_is_deep_and_independent():
    root = arbo.fromstring('<r xmlns:n="urn:n"><n:a k="v"><b/>bt</n:a>at</r>')
    a = root[0]
    for dup in (copy.copy(a), copy.deepcopy(a), a.__deepcopy__({})):
        assert xml(dup) == '<n:a xmlns:n="urn:n" k="v"><b/>bt</n:a>at'
        assert dup.getparent() is None and dup.tail == "at"
        dup[0].tag = "changed"
        assert a[0].tag == "b"


@pytest.mark.parametrize("markup, kind", [
    ("<r><!--c--></r>", arbo._Comment),
    ("<r><?p t?></r>", arbo._ProcessingInstruction),
])
def test_copy_of_content_only_nodes(markup, kind):
    node = arbo.fromstring(markup)[0]
    dup = copy.copy(node)
    assert type(dup) is kind and dup is not node and dup.text == node.text


def test_copy_of_a_deep_tree():
    depth = 100_000
    markup = ("<r xmlns='urn:d' xmlns:p='urn:p'>" + "<a>" * (depth - 1) + "<a p:x='1'>leaf</a>"
              + "</a>" * (depth - 1) + "</r>")
    root = arbo.fromstring(markup.encode(), arbo.XMLParser(huge_tree=True))
    for dup in (copy.copy(root[0]), copy.deepcopy(root)[0]):
        # every proxy of the path stays alive until the deepest ones go first: a proxy that dies above
        # others needs no climb to learn that its tree is still referenced
        path = [dup]
        while len(path[-1]):
            path.append(path[-1][0])
        assert len(path) == depth and path[-1].text == "leaf" and path[-1].get("{urn:p}x") == "1"
        del dup
        while path:
            path.pop()


def test_copy_keeps_namespaces_declared_outside_the_copied_subtree():
    root = arbo.fromstring('<r xmlns="urn:d" xmlns:p="urn:p"><s xmlns:p="urn:q"><a p:x="1"><p:b/>'
                           '<c xmlns:p="urn:p" p:y="2"/></a></s></r>')
    dup = copy.copy(root[0][0])
    assert [dup.tag, dup[0].tag, dup[1].tag] == ["{urn:d}a", "{urn:q}b", "{urn:d}c"]
    assert dup.get("{urn:q}x") == "1" and dup[1].get("{urn:p}y") == "2"
    assert arbo.fromstring(arbo.tostring(dup)).get("{urn:q}x") == "1"


def test_copy_of_uninitialised_proxy():
    with pytest.raises(AssertionError):
        copy.copy(arbo._Element.__new__(arbo._Element))
