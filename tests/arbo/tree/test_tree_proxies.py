import gc
import os

import pytest

import krux.arbo as arbo


def test_one_proxy_per_node():
    root = arbo.Element("root")
    child = arbo.SubElement(root, "a")
    assert root[0] is child
    assert child.getparent() is root
    assert list(root)[0] is child


def test_dead_proxy_leaves_node_and_is_recreated():
    root = arbo.Element("root")
    child = arbo.SubElement(root, "a", x="1")
    child.text = "kept"
    first_id = id(child)
    del child
    gc.collect()
    again = root[0]
    assert again.text == "kept"
    assert again.get("x") == "1"
    assert again.getparent() is root
    assert isinstance(again, arbo._Element)
    del first_id


def test_cached_tag_is_per_proxy():
    root = arbo.Element("root")
    arbo.SubElement(root, "a").tag = b"b"
    assert root[0].tag == "b"


def test_detached_subtree_lives_while_any_proxy_refers_into_it():
    root = arbo.Element("root")
    inner = arbo.SubElement(arbo.SubElement(root, "a"), "b")
    inner.text = "deep"
    del root
    gc.collect()
    # the document stays alive through the remaining proxy
    assert inner.getparent().tag == "a"
    assert inner.getparent().getparent().tag == "root"
    assert inner.text == "deep"


def test_proxy_keeps_document_alive_after_root_dies():
    child = arbo.SubElement(arbo.Element("root"), "c")
    gc.collect()
    assert child.getparent().tag == "root"


def test_many_proxies_of_one_tree():
    root = arbo.Element("root")
    for i in range(200):
        arbo.SubElement(root, "e%d" % i)
    proxies = list(root)
    assert [p.tag for p in proxies] == ["e%d" % i for i in range(200)]
    assert all(root[i] is proxies[i] for i in range(200))
    del proxies
    assert root[-1].tag == "e199"


@pytest.mark.parametrize("index", [1, -2, 5])
def test_index_out_of_range(index):
    root = arbo.Element("root")
    arbo.SubElement(root, "a")
    with pytest.raises(IndexError) as info:
        root[index]
    assert str(info.value) == "list index out of range"


def test_deep_tree_is_freed_without_recursion():
    root = arbo.Element("root")
    # every proxy stays alive while the chain grows: a proxy dying deep in a tree climbs to the next
    # live one, which would make building the chain quadratic
    path = [root]
    for _ in range(100000):
        path.append(arbo.SubElement(path[-1], "d"))
    leaf = path[-1]
    assert leaf.getparent().tag == "d"
    del path[1:]
    assert leaf.getparent().tag == "d"
    del root, leaf, path
    gc.collect()


def test_uninitialised_subclass_proxy_dies_quietly():
    class Sub(arbo._Element):
        pass

    el = Sub.__new__(Sub)
    assert not arbo.iselement(el)
    del el
    gc.collect()


def _rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_creating_and_dropping_a_million_elements_keeps_memory_stable():
    def churn(n):
        for i in range(n):
            el = arbo.Element("e", a="1")
            arbo.SubElement(el, "c").text = "x"
            el.tail = "t"
    # AddressSanitizer's quarantine keeps freed memory, so the size says nothing there: a shorter churn
    # gives it the same code paths to check
    asan = "asan" in os.environ.get("LD_PRELOAD", "")
    churn(100000 // (20 if asan else 1))
    gc.collect()
    before = _rss_kib()
    churn(1000000 // (20 if asan else 1))
    gc.collect()
    after = _rss_kib()
    # leaking even 100 bytes per element would show as ~100 MiB
    if not asan:
        assert after - before < 20 * 1024
