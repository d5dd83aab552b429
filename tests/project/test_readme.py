"""The README and the user pages under docs/: the quick start and every example run as written, and every link
leads to a page, and a heading, that exists."""
import os
import re
import subprocess
import sys

import pytest

from conftest import REPO_ROOT, child_env

README = os.path.join(REPO_ROOT, "README.md")
DOCS = os.path.join(REPO_ROOT, "docs")
DOCS_INDEX = os.path.join(DOCS, "README.md")

CODE_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
# [text](target) with a relative target; web links and mail are not followed
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def quick_start():
    return re.search(r"## Quick start\n\n```python\n(.*?)```", read(README), re.S).group(1)


def pages():
    """The README and every page under docs/ that exist beside the tests (a source archive may lack docs/)."""
    found = [README] if os.path.exists(README) else []
    if os.path.isdir(DOCS):
        found += sorted(os.path.join(DOCS, name) for name in os.listdir(DOCS) if name.endswith(".md"))
    return found


def examples():
    """(page, number, code) of every Python example but the quick start, which has a test of its own."""
    cases = []
    for page in pages():
        blocks = CODE_BLOCK.findall(read(page))
        for n, code in enumerate(blocks):
            if page == README and code == quick_start():
                continue
            cases.append(pytest.param(code, id=f"{os.path.relpath(page, REPO_ROOT)}-{n}"))
    return cases


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    text = CODE_BLOCK.sub("", read(path))
    return {slug(m.group(1)) for m in re.finditer(r"^#+ (.*)$", text, re.M)}


def run_python(code, cwd):
    (cwd / "example.py").write_text(code)
    return subprocess.run([sys.executable, "example.py"], cwd=cwd, capture_output=True, text=True,
                          env=child_env(), timeout=120)


def test_quick_start_runs(tmp_path):
    if not os.path.exists(README):
        pytest.skip("no README beside the tests")
    result = run_python(quick_start(), tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == ["Dune", "['1']"] and lines[-2:] == ["1 Dune", "2 Solaris"]
    assert (tmp_path / "books.xml").read_bytes() == (
        b"<?xml version='1.0' encoding='UTF-8'?>\n"
        b'<shelf><book id="0"/><book id="1"/><book id="2"/></shelf>')


@pytest.mark.parametrize("code", examples())
def test_example_runs(code, tmp_path):
    result = run_python(code, tmp_path)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("page", pages(), ids=lambda p: os.path.relpath(p, REPO_ROOT))
def test_links_lead_somewhere(page):
    broken = []
    for target in LINK.findall(CODE_BLOCK.sub("", read(page))):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.exists(dest):
            broken.append(target)
        elif anchor and dest.endswith(".md") and anchor not in anchors(dest):
            broken.append(target)
    assert broken == []


def linked_pages(page):
    """The docs pages a page links to, by file name."""
    names = set()
    for target in LINK.findall(read(page)):
        path = os.path.normpath(os.path.join(os.path.dirname(page), target.partition("#")[0]))
        if os.path.dirname(path) == DOCS:
            names.add(os.path.basename(path))
    return names


def index_sections():
    """The docs index's pages for users and for maintainers, by file name."""
    text = read(DOCS_INDEX)
    users, _, maintainers = text.partition("\n## For maintainers")
    return linked_pages_in(users), linked_pages_in(maintainers)


def linked_pages_in(text):
    """The pages beside the index that a piece of it links to, by file name."""
    targets = (t.partition("#")[0] for t in LINK.findall(text))
    return {t for t in targets if t.endswith(".md") and "/" not in t}


def test_docs_index_sorts_every_page():
    """Every page under docs/ is in the index, once: for users (and then linked from the README) or for
    maintainers."""
    if not os.path.exists(DOCS_INDEX):
        pytest.skip("no docs/ beside the tests")
    users, maintainers = index_sections()
    on_disk = {name for name in os.listdir(DOCS) if name.endswith(".md") and name != "README.md"}
    assert users | maintainers == on_disk
    assert users & maintainers == set()
    assert users <= linked_pages(README)


def test_set_up_comes_first():
    """A new reader meets the set-up and test commands before anything else, and each names a script that exists
    (in a clone: a source archive carries no scripts)."""
    if not os.path.exists(README):
        pytest.skip("no README beside the tests")
    text = read(README)
    first_steps = text[:text.index("## Quick start")]
    in_clone = os.path.isdir(os.path.join(REPO_ROOT, "scripts"))
    for command in ("bash scripts/setup.sh", "bash scripts/test.sh", ".ci/run"):
        assert command in first_steps
        assert not in_clone or os.path.exists(os.path.join(REPO_ROOT, command.split()[-1]))
