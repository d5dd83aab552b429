"""XML catalogs asked by several threads at once: libxml2 keeps the state of each lookup (its recursion depth) in
the shared catalog entries, so krux asks them in turn. Threads meet inside their loads (a resolver waits at a
barrier, then leaves the request to libxml2's loader, which asks the catalogs), so that every round's lookups
start together; every load must find what the catalog maps."""
import subprocess
import sys

import pytest

from conftest import child_env

pytestmark = pytest.mark.threads  # scripts/tsan.sh runs it under ThreadSanitizer

# (names with one colon: XInclude escapes the others before it asks the loader)
CATALOG = """<?xml version="1.0"?>
<catalog xmlns="urn:oasis:names:tc:entity:xmlns:xml:catalog">
  <system systemId="urn:krux-catalog-threads-a.dtd" uri="a.dtd"/>
  <uri name="urn:krux-catalog-threads-b.xml" uri="b.xml"/>
</catalog>
"""

# Run in a child interpreter: libxml2 reads XML_CATALOG_FILES once. argv: how, folder, threads, rounds.
LOADS = r"""
import sys, threading
from krux import arbo
how, folder, threads, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
inside = threading.Barrier(threads, timeout=60)  # (the timeout only catches a hang)
calls, results, lost = [], [], []

class MeetInside(arbo.Resolver):
    def resolve(self, system_url, public_id, context):
        calls.append(system_url)
        inside.wait()  # every thread is inside a load now
        return None    # libxml2's loader asks the catalogs

DTD = b'<!DOCTYPE r SYSTEM "urn:krux-catalog-threads-a.dtd"><r>&e;</r>'
OWN = b'<?oasis-xml-catalog catalog="file://%s/catalog.xml"?>' % folder.encode() + DTD
INCLUDE = b'<r xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="urn:krux-catalog-threads-b.xml"/></r>'

def load(parser):
    if how == "xinclude":
        tree = arbo.fromstring(INCLUDE, parser).getroottree()
        tree.xinclude()
        return tree.getroot()[0].text
    return arbo.fromstring(OWN if how == "document-catalog" else DTD, parser).text

def work():
    parser = arbo.XMLParser(load_dtd=True, no_network=False)
    parser.resolvers.add(MeetInside())
    for _ in range(rounds):
        try:
            results.append(load(parser))
        except arbo.KruxError as error:
            results.append("%s: %s" % (type(error).__name__, error))
        lost.extend(e.message for e in parser.error_log if "recursion" in e.message)

workers = [threading.Thread(target=work) for _ in range(threads)]
for t in workers: t.start()
for t in workers: t.join()
print(len(calls), sorted(set(results)), sorted(set(lost)))
"""


@pytest.mark.parametrize("how, system_catalog", [
    pytest.param("dtd", True, id="dtd-through-the-system-catalog"),
    pytest.param("xinclude", True, id="xinclude-through-the-system-catalog"),
    pytest.param("document-catalog", False, id="dtd-through-a-document-catalog"),
])
def test_threads_loading_through_one_catalog_at_once_all_find_what_it_maps(tmp_path, how, system_catalog):
    (tmp_path / "catalog.xml").write_text(CATALOG)
    (tmp_path / "a.dtd").write_text('<!ENTITY e "from the catalog">')
    (tmp_path / "b.xml").write_text("<b>from the catalog</b>")
    threads, rounds = 4, 40
    env = child_env(XML_CATALOG_FILES=str(tmp_path / "catalog.xml") if system_catalog else "")
    done = subprocess.run([sys.executable, "-c", LOADS, how, str(tmp_path), str(threads), str(rounds)],
                          check=True, timeout=600, capture_output=True, text=True, env=env)
    # every load met the other threads inside theirs, found the catalog's answer, and no lookup was refused
    assert done.stdout == "%d ['from the catalog'] []\n" % (threads * rounds)


# Other code's node callback (Python, through ctypes) and the catalogs: libxml2 makes and frees the nodes of a catalog
# file it reads inside a lookup, holding krux's turn and its own catalog mutex. Such a callback that waited there for
# another thread's lookup would wait for ever: libxml2 calls no callback of other code on those nodes. A resolver
# arms the callback right before libxml2's loader asks the catalogs, which read their file then.
CALLBACK_BESIDE_A_LOOKUP = r"""
import ctypes, os, sys, threading
from krux import arbo
SETTER = sys.argv[1]
libxml2 = ctypes.CDLL("libxml2.so.2")
getattr(libxml2, SETTER).restype = ctypes.c_void_p
getattr(libxml2, SETTER).argtypes = [ctypes.c_void_p]
DTD = b'<!DOCTYPE r SYSTEM "urn:krux-catalog-threads-a.dtd"><r>&e;</r>'
armed, inside, looked_up = [False], threading.Event(), threading.Event()
seen = {}

@ctypes.CFUNCTYPE(None, ctypes.c_void_p)
def waiting(node):
    if armed[0]:
        armed[0] = False
        inside.set()
        seen["other lookup"] = looked_up.wait(120)  # (the time limit only catches a hang)

class Arm(arbo.Resolver):
    def resolve(self, system_url, public_id, context):
        armed[0] = True
        return None  # libxml2's loader asks the catalogs

def other_lookup():
    inside.wait()
    try:
        seen["found"] = arbo.fromstring(DTD, arbo.XMLParser(load_dtd=True)).text
    finally:
        looked_up.set()

thread = threading.Thread(target=other_lookup)
thread.start()
getattr(libxml2, SETTER)(ctypes.cast(waiting, ctypes.c_void_p))
parser = arbo.XMLParser(load_dtd=True)
parser.resolvers.add(Arm())
seen["here"] = arbo.fromstring(DTD, parser).text
arbo.fromstring("<after><a/></after>")  # made and freed: the callback's calls outside a lookup
thread.join(120)
print(sorted(seen.items()), flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("setter", ["xmlDeregisterNodeDefault", "xmlRegisterNodeDefault"])
def test_other_codes_node_callback_is_not_called_inside_a_lookup(tmp_path, setter):
    (tmp_path / "catalog.xml").write_text(CATALOG)
    (tmp_path / "a.dtd").write_text('<!ENTITY e "from the catalog">')
    done = subprocess.run([sys.executable, "-c", CALLBACK_BESIDE_A_LOOKUP, setter], timeout=600, capture_output=True,
                          text=True, env=child_env(XML_CATALOG_FILES=str(tmp_path / "catalog.xml")))
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout == "[('found', 'from the catalog'), ('here', 'from the catalog'), ('other lookup', True)]\n"
