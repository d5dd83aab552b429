"""Name dictionaries and threads: each thread interns names in a dictionary of its own, which its parses write
with the GIL released, while other threads edit, search, free and move that thread's documents, and feed or share
its parsers. Every name read back is the one written; threads are ordered by barriers and events."""
import threading

import pytest

import krux.arbo as arbo
from conftest import run_threads

ROUNDS = 12


def names(prefix, count):
    return ["%s_%d" % (prefix, j) for j in range(count)]


def document_of(tags):
    return "<r>" + "".join("<%s/>" % tag for tag in tags) + "</r>"


def assert_children(root, tags):
    assert [child.tag for child in root] == tags


def test_pool_sharing_a_parser_parses_with_names_of_its_own():
    for k in range(ROUNDS):
        parser = arbo.XMLParser()
        run_threads(lambda: arbo.fromstring("<x/>", parser))  # the parser's context is made in another thread
        go = threading.Barrier(4)

        def worker(w, k=k, go=go, parser=parser):
            assert arbo.fromstring("<y/>", parser).tag == "y"
            go.wait()
            tags = names("n%d_%d" % (k, w), 3000)
            assert_children(arbo.fromstring(document_of(tags)), tags)

        run_threads(*[lambda w=w: worker(w) for w in range(4)])


@pytest.mark.parametrize("search", [
    pytest.param(lambda root: root.find("x"), id="find"),
    pytest.param(lambda root: root.findall("x")[0], id="findall"),
    pytest.param(lambda root: next(root.iter("x")), id="iter"),
    pytest.param(lambda root: next(iter(root.getiterator("x"))), id="getiterator"),
])
def test_search_in_a_document_of_a_thread_that_parses(search):
    big = document_of(names("n", 6000))
    for _ in range(ROUNDS):
        box, made, parsing, done = {}, threading.Event(), threading.Event(), threading.Event()

        def producer():
            box["root"] = arbo.fromstring("<r><x/></r>")
            made.set()
            for _ in range(3):
                parsing.set()
                arbo.fromstring(big)
            done.set()

        def searcher():
            made.wait()
            parsing.wait()
            while not done.is_set():
                found = search(box["root"])
                assert found is not None and found.tag == "x"

        run_threads(producer, searcher)


def test_first_parses_with_a_shared_parser_keep_each_thread_apart():
    parser = arbo.XMLParser()
    arbo.fromstring("<a/>", parser)
    go = threading.Barrier(4)

    def worker(w):
        arbo.fromstring("<b/>", parser)
        go.wait()
        for i in range(25):
            tags = names("w%d_%d" % (w, i), 300)
            assert_children(arbo.fromstring(document_of(tags)), tags)

    run_threads(*[lambda w=w: worker(w) for w in range(4)])


@pytest.mark.parametrize("edit", [
    pytest.param(lambda root, name: arbo.SubElement(root, name).tag, id="SubElement"),
    pytest.param(lambda root, name: (root.set(name, "v"), root.get(name))[1] and name, id="set"),
    pytest.param(lambda root, name: setattr(root[0], "tag", name) or root[0].tag, id="tag"),
])
def test_edit_a_document_of_a_thread_that_parses(edit):
    box, made, parsing, done = {}, threading.Event(), threading.Event(), threading.Event()

    def producer():
        box["root"] = arbo.fromstring("<r><x/></r>")
        made.set()
        k = 0
        while not done.is_set():  # new names each time: the dictionary keeps growing
            parsing.set()
            arbo.fromstring(document_of(names("p%d" % k, 2000)))
            k += 1

    def editor():
        made.wait()
        parsing.wait()
        try:
            for i in range(2000):
                name = "e%d" % i
                assert edit(box["root"], name) == name
        finally:
            done.set()

    run_threads(producer, editor)
    root = box["root"]
    assert arbo.tostring(arbo.fromstring(arbo.tostring(root))) == arbo.tostring(root)


def test_push_parser_fed_and_closed_on_another_thread():
    tags = names("f", 2000)
    text = document_of(tags).encode()
    for _ in range(ROUNDS):
        box, started, handed, done = {}, threading.Event(), threading.Event(), threading.Event()
        big = document_of(names("h", 3000))

        def home():
            parser = arbo.XMLParser()
            parser.feed(text[:10])  # the push parse takes this thread's dictionary
            box["parser"] = parser
            started.set()
            handed.wait()
            while not done.is_set():
                arbo.fromstring(big)

        def feeder():
            started.wait()
            handed.set()
            parser = box.pop("parser")
            for start in range(10, len(text), 500):
                parser.feed(text[start:start + 500])
            root = parser.close()
            done.set()
            assert_children(root, tags)

        run_threads(home, feeder)


def test_pool_sharing_a_parser_while_each_edits_its_own_documents():
    parser = arbo.XMLParser()
    arbo.fromstring("<first/>", parser)
    go = threading.Barrier(4)

    def worker(w):
        arbo.fromstring("<first/>", parser)  # the thread's first parse uses the shared parser
        own = arbo.fromstring("<own/>")
        go.wait()
        for i in range(40):
            tags = names("s%d_%d" % (w, i), 200)
            root = arbo.fromstring(document_of(tags), parser)
            assert_children(root, tags)
            added = arbo.SubElement(own, "own%d_%d" % (w, i))
            added.set("k%d" % i, "v")
            assert added.tag == "own%d_%d" % (w, i) and added.get("k%d" % i) == "v"
        assert [child.tag for child in own] == ["own%d_%d" % (w, i) for i in range(40)]

    run_threads(*[lambda w=w: worker(w) for w in range(4)])


def test_moves_between_documents_of_threads_that_parse():
    box, made, done = {}, threading.Barrier(3), threading.Event()

    def maker(key):
        box[key] = arbo.fromstring("<%s>%s</%s>" % (key, "".join("<%s_%d a%d='1'/>" % (key, j, j) for j in range(50)),
                                                      key))
        made.wait()
        k = 0
        while not done.is_set():
            arbo.fromstring(document_of(names("%s%d" % (key, k), 2000)))
            k += 1

    def mover():
        made.wait()
        try:
            source, target = box["src"], box["dst"]
            for j in range(50):
                target.append(source[0])
            assert [child.tag for child in target[50:]] == ["src_%d" % j for j in range(50)]
            assert [child.get("a%d" % j) for j, child in enumerate(target[50:])] == ["1"] * 50
            assert len(source) == 0
        finally:
            done.set()

    run_threads(lambda: maker("src"), lambda: maker("dst"), mover)
    reparsed = arbo.fromstring(arbo.tostring(box["dst"]))
    assert [child.tag for child in reparsed] == ["dst_%d" % j for j in range(50)] + ["src_%d" % j for j in range(50)]
