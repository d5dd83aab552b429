#!/usr/bin/env python3
"""The fuzzing harness's command line.

    python3 tools/fuzz/run.py run [--seconds 60] [--cases N] [--seed 1] [--workers 4] [--targets a,b] [--strict]
    python3 tools/fuzz/run.py repro FINDING.json [-v] [--history]
    python3 tools/fuzz/run.py minimize FINDING.json
    python3 tools/fuzz/run.py list
    python3 tools/fuzz/run.py deep [--depth 1000000] [--thread-depth 200000] [--thread-stack 262144] [-v]

Cases are made here from the seed (case i of seed s is always the same target, case seed and input) and
run by worker processes under the AddressSanitizer build, in blocks: a fresh worker runs the cases of one
block in order, so what a case meets in its process does not depend on timing either; a crash, a sanitizer report, a hang or a failed
check is written with its input and a reproducer command to the findings directory."""
import argparse
import base64
import hashlib
import json
import os
import queue
import random
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.dirname(HERE))  # tools/tsan.py

import known  # noqa: E402
import tsan  # noqa: E402
from corpus import Corpus  # noqa: E402
from mutate import mutate  # noqa: E402
from targets import TARGETS  # noqa: E402
from worker import read_message, write_message  # noqa: E402

BLOCK = 200              # cases a worker process runs (in order) before a fresh one takes the next block
KEEP_PER_SIGNATURE = 3   # examples kept of each distinct finding
WALL_FACTOR = 10         # a case still running after this many times its CPU limit in wall-clock time hangs


# ---- environment ---------------------------------------------------------------------------------------

def is_asan_build(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            return re.search(r"^KRUX_ASAN:BOOL=ON$", f.read(), re.M) is not None
    except OSError:
        return False


def worker_env(build, inject=False):
    """The environment of scripts/test.sh's AddressSanitizer pass, or of scripts/tsan.sh's ThreadSanitizer pass
    (each report on stderr, where the driver sees the case it came from), when the build is instrumented. With
    inject, an AddressSanitizer report ends in the test module's crash handler, whose native stacks (the report's
    and the first failed allocation's) tell libxml2's own faults from krux's (known.libxml2_crash_site)."""
    env = dict(os.environ)
    env["PYTHONHASHSEED"] = "0"  # set and dict orders inside a case are the same in every worker
    if tsan.is_tsan_build(build):
        env.update(tsan.environment(build))
    if is_asan_build(build):
        libs = [subprocess.run(["gcc", f"-print-file-name={lib}"], capture_output=True, text=True).stdout.strip()
                for lib in ("libasan.so", "libubsan.so")]
        env.update(LD_PRELOAD=":".join(libs), PYTHONMALLOC="malloc",
                   ASAN_OPTIONS="detect_leaks=0:abort_on_error=%d:print_summary=1" % bool(inject),
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    return env


def missing_test_modules(build):
    """The test-only modules (the audit, the failing allocator) that the build tree lacks."""
    testing = os.path.join(build, "testing")
    present = os.listdir(testing) if os.path.isdir(testing) else []
    return [name for name in ("_kruxaudit", "_kruxtest") if not any(f.startswith(name + ".") for f in present)]


def reproducer_command(build, path, python):
    # repro sets the sanitizer environment itself when the build is instrumented
    return f"{python} tools/fuzz/run.py repro {os.path.relpath(path, ROOT)} -v --build {os.path.relpath(build, ROOT)}"


# ---- the hang limit --------------------------------------------------------------------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu_seconds(pid):
    """The CPU time (user and system, of all its threads) the process has used so far, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(b")") + 2:].split()  # the name in parentheses may hold spaces
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class HangLimit:
    """When the case in flight in a worker counts as hanging. A loaded machine stretches a case's wall-clock time
    but not the CPU time it needs, so the limit is on the worker's own CPU time: a loop spends it. A case blocked
    for good (a deadlock, a read that never returns) spends none: one that spent none for `idle` seconds hangs too,
    and `wall` seconds of wall-clock time end anything (one that keeps spending a little, now and then)."""

    def __init__(self, cpu, idle, wall, cpu_now, now):
        self.cpu = cpu              # seconds of CPU time the case may use
        self.idle = idle            # seconds of wall-clock time it may go without using any
        self.wall = wall            # seconds of wall-clock time it may take in all
        self.cpu_start = cpu_now    # the worker's CPU time when the case was sent
        self.cpu_last = cpu_now     # the worker's CPU time when last seen to grow ...
        self.progress_at = now      # ... and when that was
        self.started_at = now

    def used(self, cpu_now):
        return cpu_now - self.cpu_start

    def verdict(self, cpu_now, now):
        """None while the case may go on, else what it hangs by."""
        if cpu_now > self.cpu_last:
            self.cpu_last, self.progress_at = cpu_now, now
        if self.used(cpu_now) > self.cpu:
            return f"no result within {self.cpu:g} s of CPU time"
        if now - self.progress_at > self.idle:
            return f"blocked: no CPU time used for {self.idle:g} s"
        if now - self.started_at > self.wall:
            return f"no result within {self.wall:g} s"
        return None


# ---- cases ---------------------------------------------------------------------------------------------

def make_case(seed, index, names, corpus):
    rng = random.Random(f"{seed}/{index}")
    name = rng.choices(names, [TARGETS[n].weight for n in names])[0]
    kind = TARGETS[name].inputs
    _, data = corpus.pick(rng, kind)
    _, other = corpus.pick(rng, kind)
    return {"id": index, "target": name, "seed": rng.getrandbits(32), "data": mutate(rng, data, kind, other)}


# ---- findings ------------------------------------------------------------------------------------------

# what a sanitizer writes to stderr when it reports, in a worker that goes on
SANITIZER_REPORT = r"ERROR: AddressSanitizer|runtime error:|LeakSanitizer|WARNING: ThreadSanitizer"


def crash_signature(report):
    """The first frames of a sanitizer report or the fatal line, without addresses."""
    races = list(tsan.parse_reports(report))
    if races:
        return re.sub(r"\d+", "N", tsan.signature(*races[0]))
    frames = re.findall(r"#\d+ 0x[0-9a-f]+ in (\S+)", report)
    frames = [f for f in frames if not f.startswith(("__interceptor", "__asan", "__sanitizer", "__ubsan"))]
    head = re.search(r"(ERROR: AddressSanitizer: [\w-]+|runtime error: [^\n]*|Fatal Python error: [^\n]*"
                     r"|Segmentation fault)", report)
    text = (head.group(1) if head else "crash") + " " + " ".join(frames[:4])
    return re.sub(r"0x[0-9a-f]+|\d+", "N", text)


def detail_signature(kind, detail):
    lines = [ln for ln in (detail or "").splitlines() if ln.strip()]
    # an exception's last line names it; a check's first line says what failed
    line = lines[-1] if kind == "unexpected-exception" and lines else (lines[0] if lines else "")
    line = re.sub(r"\{[^{}]*\}", "{..}", line)
    line = re.sub(r"'[^']*'|\"[^\"]*\"|0x[0-9a-f]+|\d+", "_", line)[:160]
    return f"{kind}: {line}"


class Findings:
    def __init__(self, directory, build, python, seed, targets):
        self.directory = directory
        self.targets = targets    # the run's target names: which target a case index gets depends on them
        self.build = build
        self.python = python
        self.seed = seed
        self.counts = {}          # signature -> number of cases
        self.paths = {}           # signature -> first saved example
        self.known_counts = {}    # known ident -> number of cases
        self.known_of = {}        # signature -> known ident
        self.new = 0

    def add(self, case, kind, detail, signature, known_id=None, stderr="", trace=(), facts=()):
        if known_id:
            signature = f"[known {known_id}] {signature}"
        self.counts[signature] = self.counts.get(signature, 0) + 1
        if known_id:
            self.known_counts[known_id] = self.known_counts.get(known_id, 0) + 1
            self.known_of[signature] = known_id
        else:
            self.new += 1
        if self.counts[signature] > KEEP_PER_SIGNATURE:
            return None
        label = (known_id and f"known-{known_id}") or f"{case['target']}-{kind}"
        tag = hashlib.sha1(signature.encode()).hexdigest()[:8]
        folder = os.path.join(self.directory, f"{label}-{tag}")
        os.makedirs(folder, exist_ok=True)
        base = os.path.join(folder, f"case-{self.seed}-{case['id']}")
        with open(base + ".bin", "wb") as f:
            f.write(case["data"])
        info = {"target": case["target"], "seed": case["seed"], "run_seed": self.seed, "index": case["id"],
                "inject": case.get("inject", 0),
                "block": case["block"], "targets": self.targets,
                "kind": kind, "known": known_id, "signature": signature, "facts": list(facts),
                "data": base64.b64encode(case["data"]).decode("ascii")}
        with open(base + ".json", "w") as f:
            json.dump(info, f, indent=1)
        with open(base + ".txt", "w") as f:
            f.write(f"{signature}\n\nreproduce:\n  {reproducer_command(self.build, base + '.json', self.python)}\n"
                    f"  (cases {case['block']}..{case['id'] - 1} of its block ran before it in the same worker: "
                    f"add --history to run them first)\n\n")
            f.write(f"detail:\n{detail}\n\n")
            if trace:
                f.write("trace (last steps):\n" + "\n".join(f"  {t}" for t in trace) + "\n\n")
            if stderr:
                f.write("stderr:\n" + stderr[-20000:] + "\n")
        self.paths.setdefault(signature, base + ".txt")
        return base


# ---- workers -------------------------------------------------------------------------------------------

class Worker:
    """One worker process. It says it is ready once krux is imported (`ready`), then runs one case at a time."""

    def __init__(self, number, args, env, scratch, wait=True):
        self.number = number
        self.tmpdir = os.path.join(scratch, f"w{number}")
        shutil.rmtree(self.tmpdir, ignore_errors=True)  # files of the worker this one replaces
        os.makedirs(self.tmpdir, exist_ok=True)
        self.stderr_path = os.path.join(scratch, f"w{number}.stderr")
        self.stderr = open(self.stderr_path, "w+b")
        self.proc = subprocess.Popen(
            [args.python, os.path.join(HERE, "worker.py"), args.build, self.tmpdir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=env, cwd=self.tmpdir)
        self.born = time.monotonic()
        self.case = None
        self.limit = None         # the HangLimit of the case in flight
        self.served = 0
        self.offset = 0
        self.ready = False
        self.queue = []           # indexes of the cases of its block still to run, in order
        if wait:
            self.started(read_message(self.proc.stdout))

    def started(self, message):
        if not message:
            self.stderr.seek(0)
            raise SystemExit(f"fuzz worker did not start:\n{self.stderr.read().decode(errors='replace')}")
        self.ready = True

    def send(self, case, timeout):
        self.offset = os.path.getsize(self.stderr_path)
        self.case = case
        self.limit = HangLimit(timeout, timeout, timeout * WALL_FACTOR, self.cpu_seconds(), time.monotonic())
        write_message(self.proc.stdin, case)

    def cpu_seconds(self):
        """The worker's CPU time so far (its wall-clock age where the system does not tell: not Linux)."""
        cpu = process_cpu_seconds(self.proc.pid)
        return cpu if cpu is not None or self.proc.poll() is not None else time.monotonic() - self.born

    def hang(self):
        """What the case in flight hangs by, or None."""
        cpu = self.cpu_seconds()
        return None if cpu is None else self.limit.verdict(cpu, time.monotonic())

    def new_stderr(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            f.seek(self.offset)
            return f.read().decode("utf-8", errors="replace")

    def stop(self, kill=False):
        if self.proc.poll() is None:
            if kill:
                self.proc.kill()
            else:
                try:
                    self.proc.stdin.close()
                except OSError:
                    pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


def run(args):
    corpus = Corpus(use_system=not args.no_system_corpus)
    names = sorted(args.targets.split(",")) if args.targets else sorted(TARGETS)
    for n in names:
        if n not in TARGETS:
            raise SystemExit(f"unknown target {n!r}; known: {', '.join(sorted(TARGETS))}")
    if args.inject:
        from worker import NOT_INJECTED
        names = [n for n in names if n not in NOT_INJECTED]
    args.build = os.path.abspath(args.build)
    if not os.path.isdir(os.path.join(args.build, "krux")):
        raise SystemExit(f"no krux build tree at {args.build}")
    asan = is_asan_build(args.build)
    sanitizer = "AddressSanitizer" if asan else "ThreadSanitizer" if tsan.is_tsan_build(args.build) else "no sanitizer"
    env = worker_env(args.build, args.inject)
    findings_dir = os.path.abspath(args.findings)
    os.makedirs(findings_dir, exist_ok=True)
    findings = Findings(findings_dir, args.build, args.python, args.seed, names)
    scratch = tempfile.mkdtemp(prefix="krux-fuzz-")
    excluded = {i for (s, i) in known.EXCLUDED_CASES if s == args.seed} if args.exclusions else set()
    budget = f"{args.cases} cases (at most {args.seconds:g} s)" if args.cases is not None else f"{args.seconds:g} s"
    missing = missing_test_modules(args.build)
    print(f"fuzz: seed {args.seed}, {budget}, {args.workers} workers, build {args.build}"
          f" ({sanitizer}); corpus {corpus.summary()}"
          + (f"; no test modules ({', '.join(missing)} missing: a build without KRUX_TEST_MODULES=ON): the audit"
             f" after each case is off"
             if missing else ""), flush=True)
    if args.inject and "_kruxtest" in missing:  # (its workers would fail every case)
        raise SystemExit("fuzz: --inject needs the failing allocator of the test module _kruxtest: build with "
                         "-DKRUX_TEST_MODULES=ON")
    started_at = time.monotonic()
    end = started_at + args.seconds
    limit = args.cases if args.cases is not None else float("inf")
    next_block = 0
    per_target = {n: 0 for n in names}
    outcomes = {}                 # case index -> outcome, for --record
    slow = []
    workers = []
    selector = selectors.DefaultSelector()

    def start(number, wait=False):
        w = Worker(number, args, env, scratch, wait=wait)
        selector.register(w.proc.stdout, selectors.EVENT_READ, w)
        return w

    def replace(w):
        """A fresh process in w's place; it keeps what is left of w's block."""
        selector.unregister(w.proc.stdout)
        w.stop(kill=True)
        nw = start(w.number)
        nw.queue = w.queue
        workers[workers.index(w)] = nw
        return nw

    def crashed(w, what, detail=None):
        case = w.case
        per_target[case["target"]] += 1
        report = w.new_stderr()
        signature = f"{case['target']}: {what} " + (crash_signature(report) if what == "crash" else "")
        outcomes[case["id"]] = signature
        # with a failed allocation, a crash or hang (ended by the worker's alarm) inside libxml2 is libxml2's
        site = args.inject and known.libxml2_crash_site(report)
        saved = findings.add(case, what, detail or f"worker exit status {w.proc.poll()}", signature, stderr=report,
                             known_id=site and "libxml2-out-of-memory")
        print(f"fuzz: {what} in case {case['id']} ({case['target']}): {signature}"
              + (f" -> {saved}.txt" if saved else ""), flush=True)

    def feed(w):
        """Gives an idle, ready worker its next case: the next of its block, or the first of a new block in a
        fresh process. False when there is nothing more for it (or no time)."""
        nonlocal next_block
        if time.monotonic() >= end:
            return False
        while True:
            w.queue = [i for i in w.queue if i not in excluded]
            if w.queue:
                break
            first = next_block * BLOCK
            if first >= limit:
                return False
            next_block += 1
            if w.served:  # a used process: the block starts in a fresh one
                w = replace(w)
                w.queue = list(range(first, int(min(first + BLOCK, limit))))
                return True  # it is fed once it says it is ready
            w.queue = list(range(first, int(min(first + BLOCK, limit))))
        index = w.queue.pop(0)
        case = make_case(args.seed, index, names, corpus)
        case["block"] = index - index % BLOCK
        if args.inject:
            case["inject"] = max(1, int(args.timeout * 0.8))  # its alarm comes before the driver's limit
        w.send(case, args.timeout)
        return True

    try:
        for number in range(args.workers):
            workers.append(start(number))
        active = len(workers)     # workers that are starting or running a case
        while active:
            events = selector.select(timeout=1.0)  # the hang limits are looked at every second
            for key, _ in events:
                w = key.data
                if w not in workers:
                    continue
                try:
                    result = read_message(w.proc.stdout)
                except Exception:
                    result = None
                if not w.ready:
                    w.started(result)
                    if not feed(w):
                        active -= 1
                    continue
                case = w.case
                if result is None:
                    w.proc.wait()
                    crashed(w, "crash")
                    w.case = None
                    replace(w)
                    continue
                per_target[case["target"]] += 1
                cpu = w.limit.used(w.cpu_seconds() or 0.0)
                if cpu > args.timeout / 4:
                    slow.append((cpu, result["elapsed"], case["id"], case["target"]))
                stderr = w.new_stderr()
                outcomes[case["id"]] = f"{case['target']}: ok"
                if result["status"] != "ok":
                    outcomes[case["id"]] = (f"{case['target']}: {result['status']} {result.get('known') or ''} "
                                            + detail_signature(result["kind"], result["detail"]))
                    saved = findings.add(case, result["kind"], result["detail"],
                                         f"{case['target']}: " + detail_signature(result["kind"], result["detail"]),
                                         known_id=result.get("known"), trace=result.get("trace", ()),
                                         facts=result.get("facts", ()), stderr=stderr)
                    if not result.get("known") or args.verbose:
                        first = (result["detail"] or "").strip().splitlines()
                        print(f"fuzz: {result['status']} in case {case['id']} ({case['target']}): "
                              f"{result['kind']}: {first[-1 if result['kind'] == 'unexpected-exception' else 0][:200] if first else ''}"
                              + (f" -> {saved}.txt" if saved else ""), flush=True)
                elif re.search(SANITIZER_REPORT, stderr):
                    outcomes[case["id"]] = f"{case['target']}: sanitizer " + crash_signature(stderr)
                    findings.add(case, "sanitizer", stderr, f"{case['target']}: " + crash_signature(stderr),
                                 stderr=stderr)
                    print(f"fuzz: sanitizer report in case {case['id']} ({case['target']})", flush=True)
                w.case = None
                w.served += 1
                if not feed(w):
                    active -= 1
            for w in list(workers):
                hang = w.case and w.hang()
                if hang:
                    crashed(w, "hang", hang)
                    w.case = None
                    replace(w)
    finally:
        for w in workers:
            try:
                selector.unregister(w.proc.stdout)
            except (KeyError, ValueError):
                pass
            w.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    total = sum(per_target.values())
    if args.record:
        with open(args.record, "w") as f:
            f.writelines(f"{i} {outcomes[i]}\n" for i in sorted(outcomes))
    print("fuzz: cases per target: " + ", ".join(f"{n} {c}" for n, c in per_target.items()))
    if slow:
        slow.sort(reverse=True)
        print("fuzz: slowest cases: " + ", ".join(f"{i} ({t}) {c:.1f} s of CPU time in {e:.1f} s"
                                                   for c, e, i, t in slow[:5]))
    for entry in known.KNOWN:
        print(f"fuzz: known {entry.ident}: {findings.known_counts.get(entry.ident, 0)} cases  ({entry.about})")
    for signature, count in sorted(findings.counts.items(), key=lambda i: (i[0] in findings.known_of, i[0])):
        print(f"fuzz: {count:5d} x {signature}\n          e.g. {findings.paths.get(signature, '-')}")
    failing = findings.new + (sum(findings.known_counts.values()) if args.strict else 0)
    wanted = args.cases - len([i for i in excluded if i < args.cases]) if args.cases is not None else None
    short = wanted is not None and total < wanted
    print(f"fuzz: {total} cases in {time.monotonic() - started_at:.0f} s, {findings.new} new findings, "
          f"{sum(findings.known_counts.values())} known{'' if not failing else ' -> see ' + findings_dir}")
    if short:
        # the case sequence is fixed, but not what a run cut short by time has covered
        print(f"fuzz: the time budget ran out after {total} of {wanted} cases: raise --seconds")
    return 1 if failing or short else 0


# ---- reproduction and minimisation -----------------------------------------------------------------

def load_case(path):
    with open(path) as f:
        info = json.load(f)
    info["data"] = base64.b64decode(info["data"])
    return info


def repro(args):
    """Runs one saved case in this process (start it with the sanitizer environment to see reports)."""
    from worker import import_krux, run_case
    build = os.path.abspath(args.build)
    info = load_case(args.case)
    if (is_asan_build(build) and "libasan" not in os.environ.get("LD_PRELOAD", "")
            or tsan.is_tsan_build(build) and "libtsan" not in os.environ.get("LD_PRELOAD", "")
            or os.environ.get("PYTHONHASHSEED") != "0"):
        # the instrumented module needs the sanitizer runtime loaded first, and the case the workers' hash
        # seed: start again with the workers' environment
        os.execve(sys.executable, [sys.executable] + sys.argv, worker_env(build, info.get("inject")))
    k = import_krux(build)
    if info.get("inject"):  # the native stacks a worker prints, which tell libxml2's own crashes apart
        import _kruxtest
        _kruxtest.fm_crash_trace()
    with tempfile.TemporaryDirectory(prefix="krux-fuzz-") as tmp:
        if args.history and "block" in info:
            # the earlier cases of its block, as its worker ran them (their results do not matter here)
            corpus = Corpus(use_system=True)
            for index in range(info["block"], info["index"]):
                earlier = make_case(info["run_seed"], index, info["targets"], corpus)
                if (info["run_seed"], index) not in known.EXCLUDED_CASES:
                    run_case(k, earlier["target"], earlier["seed"], earlier["data"], tmp)
            print(f"ran cases {info['block']}..{info['index'] - 1} of its block first")
        if args.verbose:
            print(f"target {info['target']}, case seed {info['seed']}, input {len(info['data'])} bytes:")
            print(f"  {info['data'][:2000]!r}")
        result = run_case(k, info["target"], info["seed"], info["data"], tmp, verbose=args.verbose,
                          inject=info.get("inject", 0))
    print(f"status {result['status']}" + (f" ({result['known']})" if result.get("known") else ""))
    if result["status"] != "ok":
        print(f"{result['kind']}: {result['detail']}")
        return 1
    return 0


def minimize(args):
    """Shrinks a saved case's input while a worker still reports the same finding (same signature)."""
    info = load_case(args.case)
    args.build = os.path.abspath(args.build)
    env = worker_env(args.build)
    want = info["signature"].split("] ", 1)[-1]  # without the [known ...] label
    scratch = tempfile.mkdtemp(prefix="krux-fuzz-")
    state = {"worker": None, "runs": 0}

    def same(data):
        state["runs"] += 1
        w = state["worker"] or Worker(0, args, env, scratch)
        state["worker"] = w
        w.send({"id": state["runs"], "target": info["target"], "seed": info["seed"], "data": data}, args.timeout)
        ready = selectors.DefaultSelector()
        ready.register(w.proc.stdout, selectors.EVENT_READ)
        hang = None
        while not hang and not ready.select(timeout=1.0):
            hang = w.hang()
        if hang:
            got = f"{info['target']}: hang "
            w.stop(kill=True)
            state["worker"] = None
        else:
            result = read_message(w.proc.stdout)
            if result is None:
                w.proc.wait()
                got = f"{info['target']}: crash " + crash_signature(w.new_stderr())
                w.stop(kill=True)
                state["worker"] = None
            elif result["status"] == "ok":
                got = "ok"
            else:
                got = f"{info['target']}: " + detail_signature(result["kind"], result["detail"])
        ready.close()
        return got == want

    try:
        data = info["data"]
        if not same(data):
            print("the case no longer shows its finding")
            return 1
        chunk = max(1, len(data) // 2)
        while chunk >= 1 and state["runs"] < args.max_runs:
            i = 0
            shrunk = False
            while i < len(data) and state["runs"] < args.max_runs:
                candidate = data[:i] + data[i + chunk:]
                if candidate != data and same(candidate):
                    data = candidate
                    shrunk = True
                else:
                    i += chunk
            if not shrunk:
                chunk //= 2
    finally:
        if state["worker"]:
            state["worker"].stop()
        shutil.rmtree(scratch, ignore_errors=True)
    out = os.path.splitext(args.case)[0] + ".min.json"
    with open(out, "w") as f:
        json.dump(dict(info, data=base64.b64encode(data).decode()), f, indent=1)
    with open(os.path.splitext(out)[0] + ".bin", "wb") as f:
        f.write(data)
    print(f"{len(info['data'])} -> {len(data)} bytes in {state['runs']} runs: {data[:500]!r}\nsaved {out}")
    return 0


def deep(args):
    """every entry point on one very deep tree: a result or a clear refusal, never a crash or a hang"""
    import deep as deepmod
    names = list(deepmod.ENTRY_POINTS)
    env = worker_env(args.build)
    failures = 0
    for depth, stack in ((args.depth, 0), (args.thread_depth, args.thread_stack)):
        where = f"{depth}-deep tree, " + (f"thread with a {stack // 1024} KiB stack" if stack else "main thread")
        print(f"== {where}", flush=True)
        start = 0
        while start < len(names):
            proc = subprocess.Popen([args.python, os.path.join(HERE, "deep.py"), args.build, str(depth), str(stack),
                                     str(start)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
            lines = queue.Queue()
            threading.Thread(target=lambda: [lines.put(x) for x in proc.stdout] + [lines.put("")], daemon=True).start()
            current, hung = None, False
            while True:
                try:
                    line = lines.get(timeout=args.timeout)
                except queue.Empty:
                    hung = True
                    proc.kill()
                    break
                if not line:
                    break
                word, _, rest = line.rstrip("\n").partition(" ")
                if word == "start":
                    current = int(rest)
                elif word == "done":
                    index, seconds, outcome = rest.split(" ", 2)
                    current = None
                    bad = outcome.startswith("error")
                    failures += bad
                    if bad or args.verbose:
                        print(f"{'FAIL ' if bad else ''}{names[int(index)]:28} {float(seconds):6.1f}s  {outcome}",
                              flush=True)
            stderr = proc.stderr.read()
            proc.wait()
            if current is None:
                if proc.returncode:
                    print(f"FAIL building the tree: status {proc.returncode}\n{stderr[-3000:]}")
                    failures += 1
                break
            failures += 1
            what = "hang" if hung else f"crash (status {proc.returncode})"
            print(f"FAIL {names[current]:28} {what}\n{stderr[-3000:]}", flush=True)
            start = current + 1
    print(f"{failures} failures")
    return 1 if failures else 0


def list_targets(args):
    for name, t in sorted(TARGETS.items()):
        print(f"{name:16} {t.inputs:5} weight {t.weight}  {t.about}")
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(prog="tools/fuzz/run.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    default_build = os.path.join(ROOT, "build", "asan")

    r = sub.add_parser("run", help="fuzz for a time budget or a fixed number of cases")
    r.add_argument("--seconds", type=float, default=60,
                   help="time budget (default 60); with --cases an upper bound, and running out of it fails")
    r.add_argument("--seed", type=int, default=1, help="run seed: the same seed makes the same cases")
    r.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1))
    r.add_argument("--targets", help="comma-separated target names (default: all; see `list`)")
    r.add_argument("--cases", type=int, help="run cases 0 .. N-1: the same cases and findings on any machine")
    r.add_argument("--timeout", type=float, default=30,
                   help="per-case limit in seconds of the worker's CPU time, and of wall-clock time without any"
                        f" (a hang; {WALL_FACTOR} times as much wall-clock time ends any case)")
    r.add_argument("--build", default=default_build, help="krux build tree (default build/asan)")
    r.add_argument("--python", default=sys.executable, help="interpreter of the workers")
    r.add_argument("--findings", default=os.path.join(ROOT, "build", "fuzz-findings"))
    r.add_argument("--strict", action="store_true", help="known faults fail the run too")
    r.add_argument("--no-exclusions", dest="exclusions", action="store_false",
                   help="run the cases listed in known.EXCLUDED_CASES as well")
    r.add_argument("--record", help="write each case's outcome to this file, one line per case in index order")
    r.add_argument("--no-system-corpus", action="store_true", help="hand-written seeds only")
    r.add_argument("-v", "--verbose", action="store_true", help="also print known findings as they come")
    r.add_argument("--inject", action="store_true",
                   help="run each case again with one of libxml2's allocations failing (see README)")
    r.set_defaults(func=run)

    for name, func in (("repro", repro), ("minimize", minimize)):
        s = sub.add_parser(name, help=func.__doc__.splitlines()[0])
        s.add_argument("case", help="a finding's .json file")
        s.add_argument("--build", default=default_build)
        s.add_argument("--python", default=sys.executable)
        s.add_argument("--timeout", type=float, default=60)
        s.add_argument("--max-runs", type=int, default=400)
        s.add_argument("-v", "--verbose", action="store_true")
        if name == "repro":
            s.add_argument("--history", action="store_true",
                           help="first run the earlier cases of its block, as its worker did")
        s.set_defaults(func=func)
    d = sub.add_parser("deep", help=deep.__doc__)
    d.add_argument("--depth", type=int, default=1_000_000, help="depth of the main thread's tree")
    d.add_argument("--thread-depth", type=int, default=200_000, help="depth of the small-stack thread's tree")
    d.add_argument("--thread-stack", type=int, default=256 * 1024, help="that thread's stack in bytes")
    d.add_argument("--timeout", type=float, default=300, help="per-entry-point limit in seconds (a hang)")
    d.add_argument("--build", default=default_build)
    d.add_argument("--python", default=sys.executable)
    d.add_argument("-v", "--verbose", action="store_true", help="print every entry point's outcome")
    d.set_defaults(func=deep)
    sub.add_parser("list", help="the targets").set_defaults(func=list_targets)
    args = p.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
