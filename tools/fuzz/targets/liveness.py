"""The proxy registry's liveness records under random edits: detached subtrees, moves between trees,
removals and replacements, with proxies kept and dropped at random. Every live proxy must then know whether
its node is attached, and the proxies of one detached subtree must share one record that counts them all
(read through the test-only module _kruxtest, which a build with KRUX_TEST_MODULES=ON has in testing/).
The test suite runs a few fixed sequences of random_edit; this target runs as many as the fuzz run lasts."""
import gc
import importlib
import os
import sys

EDIT_ERRORS = (ValueError, TypeError)


def test_module(k, name="_kruxtest"):
    """A test module (_kruxtest) from the build's testing/ folder, or None when the build has none."""
    testing = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(k.__file__))), "testing")
    if testing not in sys.path and os.path.isdir(testing):
        sys.path.append(testing)
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def check_records(ctx, k, kt):
    per_record = {}
    for proxy in [o for o in gc.get_objects() if isinstance(o, k._Element) and k.iselement(o)]:
        kind, ticket, count, attached, top = kt.liveness_ticket(proxy)
        if kind == "unknown" or (kind == "attached") != attached:
            ctx.fail("liveness", f"proxy {proxy.tag!r}: record kind {kind!r}, attached={attached}")
        if kind == "record":
            per_record.setdefault(ticket, []).append((count, top))
    for members in per_record.values():
        if {count for count, _ in members} != {len(members)}:
            ctx.fail("liveness", f"a record counts {sorted({c for c, _ in members})}, {len(members)} proxies share it")
        if len({top for _, top in members}) != 1:
            ctx.fail("liveness", "a record spans two trees")


def random_edit(k, rng, pool):
    """One random edit among the elements of pool (which it may grow or shrink): a new child, a move, a
    removal, a replacement, or proxies taken or dropped. Refused edits are skipped. Returns what it did."""
    op = rng.randrange(9)
    a, b = pool[rng.randrange(len(pool))], pool[rng.randrange(len(pool))]
    done = f"op {op} on {a.tag!r}, {b.tag!r}"
    try:
        if op == 0:
            pool.append(k.SubElement(a, "s"))
        elif op == 1:
            b.append(a)
        elif op == 2 and a.getparent() is not None:
            a.getparent().remove(a)
        elif op == 3:
            a.addnext(b)
        elif op == 4:
            a.addprevious(b)
        elif op == 5 and len(a):
            del a[rng.randrange(len(a))]
        elif op == 6:
            nodes = list(a.iter())
            pool.extend(rng.sample(nodes, min(3, len(nodes))))
        elif op == 7 and len(pool) > 4:
            del pool[rng.randrange(len(pool))]
        elif op == 8 and a.getparent() is not None:
            a.getparent().replace(a, k.Element("n"))
    except EDIT_ERRORS:
        pass
    return done


def run(ctx):
    k = ctx.k
    kt = test_module(k)
    if kt is None or not hasattr(kt, "liveness_ticket"):
        return
    pool = [k.Element("r%d" % i) for i in range(3)]
    for step in range(ctx.choice([50, 200, 400])):
        ctx.log(f"step {step}: {random_edit(k, ctx.rng, pool)}")
        if step % 20 == 0:
            check_records(ctx, k, kt)
    check_records(ctx, k, kt)
