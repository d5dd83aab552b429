"""The README's quick start runs as written."""
import os
import re
import subprocess
import sys

import pytest

from conftest import REPO_ROOT, child_env

README = os.path.join(REPO_ROOT, "README.md")


def quick_start():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return re.search(r"## Quick start\n\n```python\n(.*?)```", text, re.S).group(1)


def test_quick_start_runs(tmp_path):
    if not os.path.exists(README):
        pytest.skip("no README beside the tests")
    (tmp_path / "quick_start.py").write_text(quick_start())
    result = subprocess.run([sys.executable, "quick_start.py"], cwd=tmp_path, capture_output=True, text=True,
                            env=child_env())
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == ["Dune", "['1']"] and lines[-2:] == ["1 Dune", "2 Solaris"]
    assert (tmp_path / "books.xml").read_bytes() == (
        b"<?xml version='1.0' encoding='UTF-8'?>\n"
        b'<shelf><book id="0"/><book id="1"/><book id="2"/></shelf>')
