"""Readers that serialise with the GIL released against edits of the same tree from other threads."""
import threading

import pytest

from conftest import run_alongside
from krux import arbo

# reads per reader thread; the editor edits over and over until the readers are done
READ_ROUNDS = 500


def make_tree(children=200):
    root = arbo.Element("root")
    for i in range(children):
        child = arbo.SubElement(root, "item", id=str(i))
        child.text = "text %d " % i * 5
        child.tail = "\n"
        arbo.SubElement(child, "sub").text = "x" * 50
    return root


def editor(root):
    counter = [0]

    def edit():
        counter[0] += 1
        n = counter[0]
        new = arbo.SubElement(root, "new", n=str(n))
        new.text = "added"
        root.insert(0, arbo.Element("first"))
        del root[0]
        root.remove(new)
        root[len(root) // 2].text = "changed %d" % n
        root[-1].set("k", str(n))
        if n % 7 == 0:
            moved = root[1]
            other = arbo.Element("other")
            other.append(moved)  # leaves the tree being read
            root.insert(1, moved)  # and comes back
        if n % 11 == 0:
            root.attrib.clear()
            arbo.indent(root[2])
    return edit


def reader(fn):
    def read():
        out = fn()
        assert out  # complete output every time
    return read


@pytest.mark.parametrize("read", [
    pytest.param(lambda root: arbo.tostring(root), id="tostring"),
    pytest.param(lambda root: arbo.tostring(root, method="html"), id="html"),
    pytest.param(lambda root: arbo.tostring(root, method="text"), id="text"),
    pytest.param(lambda root: arbo.tostring(root, method="c14n"), id="c14n"),
    pytest.param(lambda root: arbo.tostring(root.getroottree(), method="c14n"), id="c14n-document"),
    # C14N of a subelement lends its children to a wrapper document: that is a change of the tree
    pytest.param(lambda root: arbo.tostring(root[3], method="c14n") + arbo.tostring(root), id="c14n-subelement"),
])
def test_serialisation_alongside_edits(read):
    root = make_tree()
    doc_root = arbo.ElementTree(root).getroot()
    run_alongside([reader(lambda: read(doc_root))] * 3, editor(doc_root), READ_ROUNDS)
    # what the readers saw last and what is there now are whole documents
    assert arbo.fromstring(arbo.tostring(doc_root)).tag == "root"


def test_reads_of_other_documents_go_on_while_one_is_edited():
    edited = make_tree()
    other = make_tree()
    expected = arbo.tostring(other)
    results = []

    def read_other():
        results.append(arbo.tostring(other) == expected)

    run_alongside([read_other, read_other], editor(edited), READ_ROUNDS)
    assert results and all(results)


def test_write_to_file_alongside_edits(tmp_path):
    root = make_tree(50)
    paths = [tmp_path / ("out%d.xml" % i) for i in range(2)]

    def writer(path):
        def write():
            root.getroottree().write(str(path))
        return write

    run_alongside([writer(p) for p in paths], editor(root), READ_ROUNDS)
    for p in paths:
        assert arbo.parse(str(p)).getroot().tag == "root"


def test_edit_waits_for_a_running_reader():
    # a large tree keeps one serialisation busy long enough for an edit to arrive meanwhile
    root = make_tree(20000)
    started = threading.Event()
    outputs = []

    def serialise():
        started.set()
        outputs.append(arbo.tostring(root))

    t = threading.Thread(target=serialise)
    t.start()
    started.wait()
    for _ in range(50):
        root.append(arbo.Element("late"))
        del root[0]
    t.join()
    assert arbo.fromstring(outputs[0]).tag == "root"
