"""Child lookups by name (attribute access, object paths) in a document of a thread that parses: its parses grow
the thread's name dictionary with the GIL released meanwhile, so the lookups must not read it then. Every answer
is the one the tree gives; threads are ordered by events."""
import pytest

from conftest import beside_a_parsing_thread

pytestmark = pytest.mark.threads  # scripts/tsan.sh runs it under ThreadSanitizer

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
    def use(root, i):
        assert lookup(rovevarir, root) == expected

    # new names in each parse: the dictionary keeps growing
    beside_a_parsing_thread(lambda: rovevarir.fromstring("<r><x><z/></x><x/></r>"), use, new_names_document,
                            uses=LOOKUPS)
