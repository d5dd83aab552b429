import subprocess
import sys

import pytest

from conftest import child_env

# Every allocation collects (threshold 1), and a cycle of objects with finalizers waits to be collected each
# time: the finalizer frees the root's children, none of which has a proxy, while a proxy is being made for one.
FINALIZER_FREES_CHILDREN = """
import gc
import krux.arbo as arbo

root = arbo.XML("<r>" + "<a><b/></a>" * 50 + "</r>")
freed = [0]


class Clears:
    def __del__(self):
        freed[0] += 1
        root.clear()


gc.set_threshold(1)
for _ in range(100):
    a, b = Clears(), Clears()
    a.other, b.other = b, a
    del a, b
    if len(root):
        element = {reach}
        assert element is None or element.tag in ("a", "b"), element.tag
print("finalizers ran:", freed[0] > 0)
"""


@pytest.mark.parametrize("reach", [
    pytest.param("root[0]", id="index"),
    pytest.param("root[0][0] if len(root) else None", id="grandchild"),
])
def test_a_collection_while_a_proxy_is_made_frees_nothing_it_binds(reach):
    proc = subprocess.run([sys.executable, "-c", FINALIZER_FREES_CHILDREN.format(reach=reach)],
                          capture_output=True, text=True, env=child_env(), timeout=120)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "finalizers ran: True\n", "")
