"""Child lookups by name (attribute access, object paths) in a document of a thread that parses: its parses grow
the thread's name dictionary with the GIL released meanwhile, so the lookups must not read it then. Every answer
is the one the tree gives; threads are ordered by events."""
import threading

import pytest

from krux import arbo
from conftest import run_threads

LOOKUPS = 3000


def new_names_document(k):
    return "<r>" + "".join("<p%d_%d/>" % (k, j) for j in range(2000)) + "</r>"


@pytest.mark.parametrize("lookup, expected", [
    pytest.param(lambda rv, root: root.x.tag, "x", id="attribute"),
    pytest.param(lambda rv, root: root.x[1].tag, "x", id="attribute-index"),
    pytest.param(lambda rv, root: getattr(root, "y", None), None, id="missing-attribute"),
    pytest.param(lambda rv, root: rv.ObjectPath("r.x.z")(root).tag, "z", id="objectpath"),
    pytest.param(lambda rv, root: rv.ObjectPath("r.y")(root, None), None, id="objectpath-missing"),
])
def test_lookup_in_a_document_of_a_thread_that_parses(rovevarir, lookup, expected):
    box, made, parsing, done = {}, threading.Event(), threading.Event(), threading.Event()

    def producer():
        box["root"] = rovevarir.fromstring("<r><x><z/></x><x/></r>")
        made.set()
        k = 0
        while not done.is_set():  # new names each time: the dictionary keeps growing
            parsing.set()
            arbo.fromstring(new_names_document(k))
            k += 1

    def reader():
        made.wait()
        parsing.wait()
        try:
            for _ in range(LOOKUPS):
                assert lookup(rovevarir, box["root"]) == expected
        finally:
            done.set()

    run_threads(producer, reader)
