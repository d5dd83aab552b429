"""Every free that reads a name dictionary goes through core/dicthold.h (freeXmlDoc and kin), which waits for other
threads' holds: no source calls libxml2's own frees of documents, nodes, DTDs or attributes, but the rule itself
and a document object's own free of a large tree, which holds the dictionary."""
import glob
import os
import re

import pytest

from conftest import REPO_ROOT as ROOT

pytestmark = pytest.mark.skipif(not os.path.isdir(os.path.join(ROOT, "src")), reason="needs the source tree")

RAW_FREE = re.compile(r"\bxmlFree(Doc|Node|NodeList|Dtd|Prop|PropList)\s*\(")
ALLOWED = {
    "src/core/dicthold.cpp": 6,      # the rule itself
    "src/core/dicthold.h": 6,        # its common path: nothing runs off the GIL, so nothing waits
    "src/arbo/tree/document.cpp": 1,  # a large document's own free, holding its dictionary with the GIL released
}


def raw_frees(text):
    """Line numbers of calls of libxml2's frees outside comments."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        if RAW_FREE.search(code):
            found.append(number)
    return found


@pytest.mark.parametrize("source, lines", [
    pytest.param("    xmlFreeDoc(doc);\n", [1], id="doc"),
    pytest.param("    if (x) xmlFreeNodeList(list);\n", [1], id="node-list"),
    pytest.param("    freeXmlDoc(doc);\n    freeXmlNode(node);\n", [], id="the-rule"),
    pytest.param("    // xmlFreeDoc(doc) reads the dictionary\n", [], id="comment"),
    pytest.param("    xmlFreeDocElementContent(doc, c);\n", [], id="other-free"),
])
def test_the_scan(source, lines):
    assert raw_frees(source) == lines


def test_sources_free_through_the_rule():
    found = {}
    for path in sorted(glob.glob(os.path.join(ROOT, "src", "**", "*.[ch]*"), recursive=True)):
        with open(path, encoding="utf-8") as f:
            lines = raw_frees(f.read())
        if lines:
            found[os.path.relpath(path, ROOT)] = len(lines)
    assert found == ALLOWED
