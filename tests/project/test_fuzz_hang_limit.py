"""The fuzz driver's hang limit is on the worker's own CPU time, so that a loaded machine, which stretches a case's
wall-clock time, does not make a slow case a hang; a case blocked for good, which uses no CPU time, hangs too."""
import subprocess
import sys
import time

import pytest

from conftest import tool_module

RUN = tool_module("fuzz/run.py")


@pytest.mark.parametrize("readings, verdict", [
    # (CPU seconds used since the case was sent, wall-clock seconds since then), in order
    pytest.param([(0.5, 1), (2, 40), (9, 95)], None, id="slow-on-a-loaded-machine"),
    pytest.param([(0.5, 1), (10.5, 12)], "no result within 10 s of CPU time", id="spinning"),
    pytest.param([(0.5, 1), (0.5, 5), (0.5, 11.5)], "blocked: no CPU time used for 10 s", id="blocked"),
    pytest.param([(1, 9), (2, 18), (3, 27)], None, id="progress-keeps-it-from-blocked"),
    pytest.param([(i * 0.01, i * 9) for i in range(1, 13)], "no result within 100 s", id="a-little-now-and-then"),
])
def test_hang_verdicts(readings, verdict):
    limit = RUN.HangLimit(cpu=10, idle=10, wall=100, cpu_now=3.0, now=1000.0)
    seen = [limit.verdict(3.0 + cpu, 1000.0 + wall) for cpu, wall in readings]
    assert seen[:-1] == [None] * (len(seen) - 1)
    assert seen[-1] == verdict


def _first_verdict(code, cpu, idle):
    """The verdict on a process running code under the given limits, looked at as the driver does."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE)
    try:
        limit = RUN.HangLimit(cpu, idle, 600, RUN.process_cpu_seconds(proc.pid), time.monotonic())
        while True:
            verdict = limit.verdict(RUN.process_cpu_seconds(proc.pid), time.monotonic())
            if verdict:
                return verdict
            time.sleep(0.05)
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("code, cpu, idle, verdict", [
    pytest.param("while 1: pass", 0.3, 60, "no result within 0.3 s of CPU time", id="spins"),
    pytest.param("import sys; sys.stdin.read()", 60, 0.5, "blocked: no CPU time used for 0.5 s", id="blocks"),
])
def test_a_real_worker_hangs_by_what_it_does(code, cpu, idle, verdict):
    assert _first_verdict(code, cpu, idle) == verdict
