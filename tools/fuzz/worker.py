"""Runs cases inside one process (under AddressSanitizer when the build has it). As a program it serves
the driver: length-prefixed pickled cases on stdin, results on the original stdout; a crash ends the
process and the driver, which knows the case in flight, keeps it as a finding."""
import gc
import os
import pickle
import random
import struct
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import Ctx, Finding, describe_exception  # noqa: E402
import known  # noqa: E402
from targets import TARGETS  # noqa: E402


# The test builds' audit of whole documents (tests/capi/audit.cpp), None for a build without the test modules,
# and the documents it already reported (kept alive: a later case must not be blamed for them).
_audit = None
_reported_documents = []


def import_krux(build):
    global _audit
    sys.path.insert(0, build)
    import krux.arbo
    sys.path.insert(1, os.path.join(build, "testing"))
    try:
        import _kruxaudit as _audit
    except ImportError:
        _audit = None
    return krux.arbo


def audit_documents():
    """Audits every live document (what the case made or touched, and what earlier cases keep): a broken rule of
    the inner state libxml2 and krux keep is an "audit" finding."""
    if _audit is None:
        return
    try:
        _audit.audit_all(_reported_documents)
    except AssertionError as e:
        _reported_documents.append(e.document)
        raise Finding("audit", str(e)) from None


def run_case(k, target, seed, data, tmpdir, verbose=False):
    """Runs one case; returns a result dict: status "ok", "finding" or "known" with what was seen."""
    ctx = Ctx(k, random.Random(seed), data, tmpdir, verbose)
    started = time.monotonic()
    kind = detail = None
    try:
        TARGETS[target].run(ctx)
        audit_documents()
    except Finding as f:
        kind, detail = f.kind, f.detail
    except RecursionError as e:
        kind, detail = "recursion", describe_exception(e)
    except Exception as e:  # an exception class no step expects
        kind, detail = "unexpected-exception", describe_exception(e)
    facts = ctx.all_facts()
    result = {"status": "ok", "elapsed": time.monotonic() - started, "facts": sorted(facts)}
    if kind is not None:
        known_id = known.classify(target, kind, detail, facts)
        result.update(status="known" if known_id else "finding", kind=kind, detail=detail, known=known_id,
                      trace=ctx.trace[-40:])
    return result


def _read_exact(stream, n):
    data = b""
    while len(data) < n:
        more = stream.read(n - len(data))
        if not more:
            return None
        data += more
    return data


def read_message(stream):
    head = _read_exact(stream, 4)
    if head is None:
        return None
    body = _read_exact(stream, struct.unpack("<I", head)[0])
    return None if body is None else pickle.loads(body)


def write_message(stream, obj):
    body = pickle.dumps(obj)
    stream.write(struct.pack("<I", len(body)) + body)
    stream.flush()


def serve(build, tmpdir):
    results = os.fdopen(os.dup(1), "wb")
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # dump() and friends print: keep that off the result channel
    sys.stdout = open(os.devnull, "w")
    warnings.simplefilter("ignore")
    k = import_krux(build)
    write_message(results, {"ready": True})
    served = 0
    while True:
        case = read_message(sys.stdin.buffer)
        if case is None:
            return
        result = run_case(k, case["target"], case["seed"], case["data"], tmpdir)
        result["id"] = case["id"]
        served += 1
        if served % 25 == 0:
            gc.collect()
        write_message(results, result)


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
