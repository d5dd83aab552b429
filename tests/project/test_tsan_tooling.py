"""The ThreadSanitizer pass's tooling: its library build refuses versions other than the pinned ones, and its
report reader counts each race once, whichever side a report shows first, and fails while any is left."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import REPO_ROOT, tool_module

TSAN = tool_module("tsan.py")
RUN = tool_module("fuzz/run.py")


def pinned_versions():
    out = subprocess.run(["bash", "-c", 'source scripts/tsan.sh; printf "%s\\n" "${TSAN_SOURCES[@]}"'], cwd=REPO_ROOT,
                         capture_output=True, text=True, check=True).stdout
    return {binary: version for _, binary, version, _ in (line.split() for line in out.splitlines())}


@pytest.mark.parametrize("libxslt_version, message", [
    pytest.param(None, "", id="pinned"),
    pytest.param("1.1.35-1+deb12u9", "this machine runs libxslt1.1 1.1.35-1+deb12u9, but the ThreadSanitizer build is "
                 "pinned to %(libxslt1.1)s", id="other-version"),
    pytest.param("", "this machine runs libxslt1.1 nothing, but the ThreadSanitizer build is pinned to "
                 "%(libxslt1.1)s", id="not-installed"),
])
def test_library_build_refuses_other_versions(tmp_path, libxslt_version, message):
    pinned = pinned_versions()
    installed = dict(pinned)
    if libxslt_version is not None:
        installed["libxslt1.1"] = libxslt_version
    # dpkg-query -W -f='${Version}' PACKAGE, answered from the table; an empty version is a package dpkg lacks
    cases = "".join('  %s) [ -n "%s" ] && printf %%s "%s" || exit 1 ;;\n' % (p, v, v) for p, v in installed.items())
    stub = tmp_path / "dpkg-query"
    stub.write_text('#!/bin/bash\ncase ${!#} in\n%s  *) exit 1 ;;\nesac\n' % cases)
    stub.chmod(0o755)
    proc = subprocess.run(["bash", "-c", "source scripts/tsan.sh; tsan_check_versions"], cwd=REPO_ROOT,
                          env=dict(os.environ, PATH="%s:%s" % (tmp_path, os.environ["PATH"])),
                          capture_output=True, text=True)
    assert proc.returncode == (1 if message else 0)
    assert proc.stderr.startswith("tsan: " + message % pinned if message else ""), proc.stderr


def report(first, second, location="heap block of size 64 at 0x7b0400000010 allocated by thread T1"):
    """A ThreadSanitizer data race report, its two sides given as (heading, [(function, place, module)]), or as
    (heading, what the runtime says in place of a stack it lost)."""
    def side(heading, frames):
        if isinstance(frames, str):
            return "  %s:\n    %s\n" % (heading, frames)
        return "  %s:\n%s" % (heading, "".join("    #%d %s %s (%s+0x1f)\n" % (n, *f) for n, f in enumerate(frames)))
    return textwrap.dedent("""\
        ==================
        WARNING: ThreadSanitizer: data race (pid=42)
        """) + side(*first) + "\n" + side(*second) + "\n  Location is %s\n\n" % location + textwrap.dedent("""\
          Thread T1 (tid=43, running) created by main thread at:
            #0 pthread_create tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)

        SUMMARY: ThreadSanitizer: data race dict.c:963 in xmlDictLookup
        ==================
        """)


GROW = ("Write of size 8 at 0x7b0400000010 by thread T1", [
    ("free", "tsan_interceptors_posix.cpp:706", "libtsan.so.2"),
    ("xmlDictGrow", "dict.c:697", "libxml2.so.2"), ("xmlDictLookup", "dict.c:987", "libxml2.so.2"),
    ("xmlAddID", "valid.c:2747", "libxml2.so.2"), ("dtdCallImpl", "dtd.cpp:667", "arbo.cpython-311.so")])
LOOKUP = ("Previous read of size 8 at 0x7b0400000010 by thread T2 (mutexes: write M7)", [
    ("xmlDictLookup", "dict.c:890", "libxml2.so.2"), ("xmlParseNCName", "parser.c:3505", "libxml2.so.2"),
    ("<null>", "<null>", "python3.11")])
LOST = ("Previous write of size 8 at 0x7b0400000010 by thread T3", "[failed to restore the stack]")


def run_reports(folder, *texts):
    """tools/tsan.py reports over a folder of the given report files: (exit status, output)."""
    folder.mkdir(exist_ok=True)
    for n, text in enumerate(texts):
        (folder / ("report.%d" % n)).write_text(text)
    proc = subprocess.run([sys.executable, os.path.join(REPO_ROOT, "tools", "tsan.py"), "reports", str(folder)],
                          capture_output=True, text=True)
    return proc.returncode, proc.stdout


def test_a_race_seen_from_either_side_is_one(tmp_path):
    flipped = (("Read of size 8 at 0x7b0400000010 by thread T2", LOOKUP[1]),
               ("Previous write of size 8 at 0x7b0400000010 by thread T1", GROW[1]))
    rc, out = run_reports(tmp_path, report(GROW, LOOKUP) * 2, report(*flipped))
    lines = out.splitlines()
    assert (rc, lines[0], lines[-1]) == (1, "tsan: [1] data race, 3 reports", "tsan: 3 reports, 1 distinct")
    # the frames shown are the libraries' and krux's, not the runtime's nor the interpreter's
    assert "        xmlDictGrow  dict.c:697" in lines and "free" not in out and "<null>" not in out


def test_a_race_on_a_global_is_its_writers_whoever_read_it(tmp_path):
    on_global = "global 'xmlFree' of size 8 at 0x7f0000001000 (libxml2.so.2+0x1dac48)"
    read_first = (("Read of size 8 at 0x7f0000001000 by thread T4", LOOKUP[1]),
                  ("Previous write of size 8 at 0x7f0000001000 by thread T1", GROW[1]))
    rc, out = run_reports(tmp_path, report(GROW, LOOKUP, on_global), report(GROW, LOST, on_global),
                          report(*read_first, location=on_global))
    lines = out.splitlines()
    assert (rc, lines[0], lines[-1]) == (1, "tsan: [1] data race on xmlFree, 3 reports", "tsan: 3 reports, 1 distinct")


def test_a_lost_stack_is_said(tmp_path):
    rc, out = run_reports(tmp_path, report(GROW, LOST))
    assert (rc, out.splitlines()[-4:-2]) == (1, ["    Previous write of size 8:", "        [stack lost]"])


def test_no_report_passes(tmp_path):
    assert run_reports(tmp_path, "ThreadSanitizer: reported 0 warnings\n") == (0, "tsan: no report\n")


def test_fuzz_driver_names_a_race_by_both_sides():
    flipped = report(("Read of size 8 at 0x1 by thread T9", LOOKUP[1]),
                     ("Previous write of size 8 at 0x1 by main thread", GROW[1]))
    expected = "data race: xmlDictGrow < xmlDictLookup < xmlAddID | xmlDictLookup < xmlParseNCName"
    assert RUN.crash_signature("output before it\n" + report(GROW, LOOKUP)) == expected
    assert RUN.crash_signature(flipped) == expected
