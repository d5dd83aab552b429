"""Runs cases inside one process (under AddressSanitizer when the build has it). As a program it serves
the driver: length-prefixed pickled cases on stdin, results on the original stdout; a crash ends the
process and the driver, which knows the case in flight, keeps it as a finding."""
import gc
import os
import pickle
import random
import re
import signal
import struct
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import Ctx, Finding, describe_exception  # noqa: E402
import known  # noqa: E402
from targets import TARGETS  # noqa: E402


# The test builds' audit of whole documents (tests/capi/audit.cpp), None for a build without the test modules,
# and the documents it already reported (kept alive: a later case must not be blamed for them). It also audits
# each document as it is freed: the case that freed a broken one is the finding.
_audit = None
_reported_documents = []


def import_krux(build):
    global _audit
    sys.path.insert(0, build)
    import krux.arbo
    sys.path.insert(1, os.path.join(build, "testing"))  # the audit, and the failing allocator of the injection mode
    try:
        import _kruxaudit as _audit
    except ImportError:
        _audit = None
    else:
        _audit.audit_on_free(True)
    return krux.arbo


def audit_documents():
    """Audits every live document (what the case made or touched, and what earlier cases keep), and collects the
    reports of the documents found broken as they were freed during the case: a broken rule of the inner state
    libxml2 and krux keep is an "audit" finding."""
    if _audit is None:
        return
    freed = _audit.freed_reports()
    try:
        _audit.audit_all(_reported_documents)
    except AssertionError as e:
        _reported_documents.append(e.document)
        raise Finding("audit", str(e)) from None
    if freed:
        raise Finding("audit", "a document freed during the case was broken: %s" % freed[0])


# Targets an injection mode run leaves out: none. (Where libxml2 itself does not survive a failed allocation,
# the driver passes over the crash by that allocation and the fault, known.libxml2_crash_site; in the threads target the failure
# lands in whichever thread allocates next, which stops with its MemoryError.)
NOT_INJECTED = set()


def _outcomes(trace):
    """The steps of a case with the messages of the exceptions it expected left out: a failure that memory running
    out made of another may be told in other words (a message libxml2 could not make, or a name in it), and
    without the addresses in objects' reprs (each run makes its own objects)."""
    return [_ADDRESS.sub(" at 0x", line.split(":", 1)[0] if line.startswith("expected ") else line) for line in trace]


_ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def run_injected(k, target, seed, data, tmpdir, verbose, alarm, collect=False):
    """Runs one case twice: as it is, counting libxml2's allocations, then with one of them (picked by the case
    seed) failing. The second run must end as the first did (the same steps, the same checks passed) or with
    MemoryError; a crash or hang (the alarm ends one after alarm seconds of CPU time, showing where it was) goes to
    the driver, which passes over those libxml2 itself is known for."""
    import _kruxtest as fm
    result = run_case(k, target, seed, data, tmpdir, verbose, counting=fm, collect=collect)
    if result["status"] != "ok" or not result["allocations"]:
        return result
    point = random.Random(seed ^ 0x5BD1E995).randrange(result["allocations"])
    ctx = Ctx(k, random.Random(seed), data, tmpdir, verbose)
    ctx.injected = True
    started = time.monotonic()
    kind = detail = None
    signal.setitimer(signal.ITIMER_PROF, alarm)  # on the process's CPU time, as the driver's limit
    fm.fm_arm(point, point + 1)
    try:
        TARGETS[target].run(ctx)
        if _outcomes(ctx.trace) != _outcomes(result["full_trace"]):
            plain = result["full_trace"]
            at = next((i for i, (a, b) in enumerate(zip(ctx.trace, plain)) if a != b), min(len(ctx.trace), len(plain)))
            kind, detail = "divergence", (f"the steps differ from those of the run without a failure at step {at}: "
                                          f"{(ctx.trace[at:] or ['(none)'])[0][:300]!r} where that run did "
                                          f"{(plain[at:] or ['(none)'])[0][:300]!r}")
    except MemoryError:
        pass
    except Finding as f:
        kind, detail = f.kind, f.detail
    except Exception as e:  # an exception class no step expects, where memory ran out
        kind, detail = "unexpected-exception", describe_exception(e)
    finally:
        fm.fm_disarm()
        signal.setitimer(signal.ITIMER_PROF, 0)
    if kind is None:
        try:
            if collect:
                gc.collect()
            audit_documents()  # what the failed allocation left behind, once memory is there again
        except Finding as f:
            kind, detail = f.kind, f.detail
    facts = ctx.all_facts() | {f"allocation:{point}"}
    outcome = {"status": "ok", "elapsed": time.monotonic() - started + result["elapsed"], "facts": sorted(facts)}
    if kind is not None and not (known.LIBXML2_QUIET_FAILURES & set(fm.fm_failed_inside()[:1])):
        kind, detail = "injected-" + kind, f"with libxml2's allocation {point} failing: {detail}"
        known_id = known.classify(target, kind, detail, facts)
        outcome.update(status="known" if known_id else "finding", kind=kind, detail=detail, known=known_id,
                       trace=ctx.trace[-40:])
    return outcome


def run_case(k, target, seed, data, tmpdir, verbose=False, inject=0, counting=None, collect=False):
    """Runs one case (with inject, the seconds after which a run counts as hanging, twice: see run_injected);
    returns a result dict: status "ok", "finding" or "known" with what was seen. With counting (the test
    module), also libxml2's allocations and the whole trace. collect: the garbage collector runs after the case,
    before the audit, so that the documents it frees are the case's."""
    if inject:
        return run_injected(k, target, seed, data, tmpdir, verbose, inject, collect)
    ctx = Ctx(k, random.Random(seed), data, tmpdir, verbose)
    ctx.injected = True
    started = time.monotonic()
    kind = detail = None
    allocations = None
    if counting:
        counting.fm_arm(1 << 60)
    try:
        try:
            TARGETS[target].run(ctx)
        finally:
            if counting:
                allocations = counting.fm_disarm()[0]
        if collect:
            gc.collect()
        audit_documents()
    except Finding as f:
        kind, detail = f.kind, f.detail
    except RecursionError as e:
        kind, detail = "recursion", describe_exception(e)
    except Exception as e:  # an exception class no step expects
        kind, detail = "unexpected-exception", describe_exception(e)
    facts = ctx.all_facts()
    result = {"status": "ok", "elapsed": time.monotonic() - started, "facts": sorted(facts)}
    if counting:
        result.update(allocations=allocations, full_trace=list(ctx.trace))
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
    try:  # a crash or the alarm of a hang shows its native stack (an injection mode run tells libxml2's apart)
        import _kruxtest
        _kruxtest.fm_crash_trace()
    except ImportError:
        pass
    write_message(results, {"ready": True})
    served = 0
    while True:
        case = read_message(sys.stdin.buffer)
        if case is None:
            if _audit is not None:
                _audit.audit_on_free(False)  # what goes as the interpreter ends belongs to no case
            return
        served += 1
        result = run_case(k, case["target"], case["seed"], case["data"], tmpdir, inject=case.get("inject", 0),
                          collect=served % 25 == 0)
        result.pop("full_trace", None)
        result["id"] = case["id"]
        write_message(results, result)


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
