"""The README's set-up and test scripts on a machine that lacks packages (stub dpkg-query and apt-get on PATH
stand in for Debian's, so the real apt is never touched), and what the built package holds."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import REPO_ROOT as ROOT

COMMON = os.path.join(ROOT, "scripts", "common.sh")

# dpkg-query -W -f=FORMAT PACKAGE...: answers from $STUB_INSTALLED, $STUB_HELD (installed, kept at their
# version with apt-mark hold), $STUB_HALF (an installation that broke off) and $STUB_REMOVED (space-separated
# names) as dpkg does: a line per known package, "no packages found" on stderr and exit 1 for an unknown one.
DPKG_QUERY = r"""#!/bin/bash
rc=0
for package in "$@"; do
  case $package in -*) continue ;; esac
  if [[ " $STUB_INSTALLED " == *" $package "* ]]; then
    echo "$package:install ok installed"
  elif [[ " $STUB_HELD " == *" $package "* ]]; then
    echo "$package:hold ok installed"
  elif [[ " $STUB_HALF " == *" $package "* ]]; then
    echo "$package:install reinstreq half-installed"
  elif [[ " $STUB_REMOVED " == *" $package "* ]]; then
    echo "$package:deinstall ok config-files"
  else
    echo "dpkg-query: no packages found matching $package" >&2
    rc=1
  fi
done
exit $rc
"""
# apt-get ARGS...: logs its arguments, one call a line, and exits with $STUB_APT_RC (0 by default).
APT_GET = r"""#!/bin/bash
echo "$*" >>"$STUB_APT_LOG"
exit ${STUB_APT_RC:-0}
"""
SUDO = '#!/bin/bash\nexec "$@"\n'


def debian_packages():
    out = subprocess.run(["bash", "-c", 'source "$1"; echo $DEBIAN_PACKAGES', "-", COMMON],
                         capture_output=True, text=True, check=True).stdout
    return out.split()


@pytest.fixture
def stub_apt(tmp_path):
    """run(command, installed, removed, apt_rc) -> (process, apt calls): command in bash with stubs on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("sudo", SUDO)):
        (bin_dir / name).write_text(body)
        (bin_dir / name).chmod(0o755)
    log = tmp_path / "apt.log"

    def run(command, installed, removed=(), apt_rc=0, held=(), half=(), **extra_env):
        env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), STUB_APT_LOG=str(log),
                   STUB_INSTALLED=" ".join(installed), STUB_REMOVED=" ".join(removed), STUB_APT_RC=str(apt_rc),
                   STUB_HELD=" ".join(held), STUB_HALF=" ".join(half), **extra_env)
        env.pop("KRUX_SKIP_PACKAGES", None) if "KRUX_SKIP_PACKAGES" not in extra_env else None
        proc = subprocess.run(["bash", "-c", command], cwd=ROOT, env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)
        calls = log.read_text().splitlines() if log.exists() else []
        return proc, calls

    return run


INSTALL = 'set -euo pipefail; source scripts/common.sh; install_packages extra-one extra-two; echo done'


@pytest.mark.parametrize("unknown, removed", [
    pytest.param(["docbook-xml", "extra-two"], [], id="never-installed"),
    pytest.param(["xsltproc"], ["docbook5-xml", "extra-one"], id="removed-and-unknown"),
    pytest.param([], ["ccache"], id="removed-only"),
])
def test_install_asks_apt_for_exactly_the_missing_packages(stub_apt, unknown, removed):
    wanted = debian_packages() + ["extra-one", "extra-two"]
    installed = [p for p in wanted if p not in unknown and p not in removed]
    proc, calls = stub_apt(INSTALL, installed, removed)
    assert proc.returncode == 0, proc.stderr
    missing = [p for p in wanted if p in unknown or p in removed]
    assert proc.stdout.splitlines() == ["installing: " + " ".join(missing), "done"]
    assert calls == [
        "-o DPkg::Lock::Timeout=600 update -qq",
        "-o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends " + " ".join(missing),
    ]


def test_install_leaves_apt_alone_when_everything_is_installed(stub_apt):
    proc, calls = stub_apt(INSTALL, debian_packages() + ["extra-one", "extra-two"])
    assert (proc.returncode, proc.stdout, calls) == (0, "done\n", [])


def test_held_packages_are_installed_and_a_broken_off_installation_is_not(stub_apt):
    wanted = debian_packages() + ["extra-one", "extra-two"]
    proc, calls = stub_apt(INSTALL, wanted[2:], held=wanted[:2])
    assert (proc.returncode, proc.stdout, calls) == (0, "done\n", []), proc.stderr
    proc, calls = stub_apt(INSTALL, wanted[1:], half=wanted[:1])
    assert proc.stdout.splitlines() == ["installing: " + wanted[0], "done"]
    assert calls[-1].endswith("--no-install-recommends " + wanted[0])


def test_packages_can_be_left_to_the_caller(stub_apt):
    proc, calls = stub_apt(INSTALL, [], KRUX_SKIP_PACKAGES="1")
    assert (proc.returncode, proc.stdout, calls) == (0, "not installing packages (KRUX_SKIP_PACKAGES=1)\ndone\n", [])


@pytest.mark.parametrize("script, step", [
    pytest.param("setup.sh", "installing the Debian packages", id="setup"),
    pytest.param("test.sh", "installing the Debian packages", id="test"),
])
def test_a_failing_script_names_its_step(stub_apt, script, step):
    installed = [p for p in debian_packages() if p != "xsltproc"]
    proc, calls = stub_apt("bash scripts/%s" % script, installed, apt_rc=100)
    assert proc.returncode != 0
    assert calls == ["-o DPkg::Lock::Timeout=600 update -qq"]
    # the command as it ran, its variables expanded
    assert proc.stderr.splitlines()[-1] == (
        "%s: failed while %s: '%sapt-get -o DPkg::Lock::Timeout=600 update -qq' exited with 100 (line %d)"
        % (script, step, "" if os.getuid() == 0 else "sudo ", _line_of("run $sudo $apt update -qq")))


def _line_of(text):
    with open(COMMON) as f:
        return next(n for n, line in enumerate(f, 1) if line.strip() == text)


def test_error_trap_reports_a_failure_inside_a_function_once(tmp_path):
    script = tmp_path / "s.sh"
    script.write_text(textwrap.dedent("""\
        set -euo pipefail
        source %s
        inner() { false; }
        step "doing the inner thing"
        inner
        echo unreachable
        """ % COMMON))
    proc = subprocess.run(["bash", str(script)], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr.splitlines() == ["s.sh: failed while doing the inner thing: 'false' exited with 1 (line 3)"]


def test_importing_from_the_source_folder_says_it_is_not_the_built_package():
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KRUX_BUILD_DIR")}
    proc = subprocess.run([sys.executable, "-c", "import krux.arbo"], cwd=os.path.join(ROOT, "python"), env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1] == (
        "ImportError: krux is being imported from %s, a source folder that is not the built package (it has no "
        "compiled modules): run Python outside the repository's python/ folder with krux installed (bash "
        "scripts/setup.sh installs it into .venv), or put a build tree (such as build/py311) first on sys.path"
        % os.path.join(ROOT, "python", "krux"))


def test_test_only_parts_are_only_in_test_builds():
    import importlib.util

    import krux.arbo
    test_build = importlib.util.find_spec("_kruxtest") is not None
    assert hasattr(krux.arbo, "_liveness_probe") == test_build
    assert hasattr(krux.arbo, "_document_registry") == test_build
