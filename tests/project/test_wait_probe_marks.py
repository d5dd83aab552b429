"""Tests that order threads with the wait probe skip where it is missing (an installed krux), and only those."""
import ast
import glob
import os

import pytest

from conftest import REPO_ROOT

# the wait probe, and the reads held without Python code, which need the same test-only module
PROBE_USERS = {"wait_until_waiting", "HeldRead", "read_held_until"}
MARK = "needs_wait_probe"


def _referenced_names(node):
    """The names node's code refers to (variables, and attributes such as self.method)."""
    names = set()
    for child in ast.walk(node):
        if isinstance(child, ast.Name):
            names.add(child.id)
        elif isinstance(child, ast.Attribute):
            names.add(child.attr)
    return names


def _is_test(node):
    return isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name.startswith("test_")


def _marked(node, marking=()):
    """Whether node's decorators mark it, or give it a parameter table (of marking) with rows marked."""
    return any(MARK in _referenced_names(decorator) or _referenced_names(decorator) & set(marking)
               for decorator in node.decorator_list)


def _fixtures(module):
    """The module's fixtures by name (functions decorated with pytest.fixture)."""
    return {node.name: node for node in module.body if isinstance(node, ast.FunctionDef)
            and any("fixture" in _referenced_names(decorator) for decorator in node.decorator_list)}


def probe_use(path):
    """(tests that reach the wait probe, tests marked to skip without it, tests marked through pytestmark) of the
    test file at path: a test reaches it when its code, its decorators' parameter tables or its fixtures refer,
    through the module's own functions, classes and tables, to wait_until_waiting (a class counts as a whole)."""
    module = ast.parse(open(path).read(), path)
    definitions = {}  # module-level name -> the nodes that define it
    for node in module.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            definitions.setdefault(node.name, []).append(node)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            for target in node.targets if isinstance(node, ast.Assign) else [node.target]:
                if isinstance(target, ast.Name):
                    definitions.setdefault(target.id, []).append(node)
    refs = {name: set().union(*map(_referenced_names, nodes)) for name, nodes in definitions.items()}
    reaching = set(PROBE_USERS)
    changed = True
    while changed:  # the names whose code reaches the probe, to a fixed point
        changed = False
        for name, used in refs.items():
            if name not in reaching and used & reaching:
                reaching.add(name)
                changed = True
    marking = {name for name, used in refs.items() if MARK in used}  # tables with rows marked
    fixtures = _fixtures(module)
    tests = []
    for node in module.body:
        if _is_test(node):
            tests.append((node.name, node, False))
        elif isinstance(node, ast.ClassDef):
            tests += [("%s.%s" % (node.name, item.name), item, _marked(node)) for item in node.body if _is_test(item)]
    reach, marked = set(), set()
    for name, node, class_marked in tests:
        used = _referenced_names(node) | {arg.arg for arg in node.args.args if arg.arg in fixtures}
        if used & reaching:
            reach.add(name)
        if class_marked or _marked(node, marking):
            marked.add(name)
    module_marked = any(isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "pytestmark" for t in node.targets)
                        and MARK in _referenced_names(node.value) for node in module.body)
    return reach, marked, module_marked


TEST_FILES = sorted(os.path.relpath(path, REPO_ROOT)
                    for path in glob.glob(os.path.join(REPO_ROOT, "tests", "**", "test_*.py"), recursive=True))


def _imports_probe_user(path):
    module = ast.parse(open(os.path.join(REPO_ROOT, path)).read())
    return any(isinstance(node, ast.ImportFrom) and node.module == "conftest" and
               any(alias.name in PROBE_USERS for alias in node.names) for node in module.body)


@pytest.mark.parametrize("path", [path for path in TEST_FILES if _imports_probe_user(path)])
def test_exactly_the_tests_that_use_the_wait_probe_skip_without_it(path):
    reach, marked, module_marked = probe_use(os.path.join(REPO_ROOT, path))
    assert reach, "no test of %s uses the probe" % path
    assert not module_marked, "%s skips every test without the probe: mark the tests that use it" % path
    assert sorted(reach - marked) == [], "these tests use the probe unmarked: a skip from inside leaves threads behind"
    assert sorted(marked - reach) == [], "these tests never use the probe: they run without it"


def test_the_analysis_follows_helpers_tables_and_fixtures(tmp_path):
    source = '''
from conftest import needs_wait_probe, wait_until_waiting
def helper(): wait_until_waiting(None)
class Holder:
    def go(self): helper()
TABLE = [Holder]
@pytest.fixture
def held(): return TABLE
def plain(): return 1
@needs_wait_probe
def test_direct(): wait_until_waiting(None)
def test_through_helper(): helper()
@pytest.mark.parametrize("h", TABLE)
def test_through_table(h): pass
def test_through_fixture(held): pass
@needs_wait_probe
def test_plain(): plain()
def test_other(): plain()
ROWS = [pytest.param(1, marks=needs_wait_probe), 2]
@pytest.mark.parametrize("r", ROWS)
def test_row_marked(r):
    if r == 1: wait_until_waiting(None)
'''
    path = tmp_path / "test_x.py"
    path.write_text(source)
    reach, marked, module_marked = probe_use(str(path))
    assert sorted(reach) == ["test_direct", "test_row_marked", "test_through_fixture", "test_through_helper",
                             "test_through_table"]
    assert sorted(marked) == ["test_direct", "test_plain", "test_row_marked"]
    assert not module_marked
