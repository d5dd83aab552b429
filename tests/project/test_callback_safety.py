"""The rule that no C++ exception unwinds through CPython or libxml2, checked over the sources by
tools/check_callback_safety.py; the checker itself is tried on small samples."""
import importlib.util
import os
import subprocess
import sys

import pytest

from conftest import REPO_ROOT as ROOT

CHECKER = os.path.join(ROOT, "tools", "check_callback_safety.py")

pytestmark = pytest.mark.skipif(not os.path.exists(CHECKER), reason="needs the source tree")


@pytest.fixture(scope="module")
def checker():
    spec = importlib.util.spec_from_file_location("check_callback_safety", CHECKER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_sources_follow_the_rule():
    proc = subprocess.run([sys.executable, CHECKER], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize("source, findings", [
    pytest.param("int f() noexcept { return 0; }\n", [], id="noexcept-function"),
    pytest.param("int f() { return 0; }\n", [(1, "function without noexcept")], id="missing-noexcept"),
    pytest.param("constexpr long k = 1'000'000;\nint f() noexcept { return 0; }\n", [], id="digit-separators"),
    pytest.param("int f() noexcept { return L'a' + u8'{' + 'c'; }\n", [], id="prefixed-characters"),
    pytest.param("struct S {\n    S(int x) : x_(x) {}\n    int x_;\n};\n", [(2, "function without noexcept")],
                 id="constructor"),
    pytest.param("struct S {\n    ~S() { free(p); }\n};\n", [], id="destructor"),
    pytest.param("void f() noexcept {\n    auto g = [&](int x) { return x; };\n}\n", [], id="lambda"),
    pytest.param("void f() noexcept {\n    for (int i = 0; i < 3; ++i) {\n    }\n}\n", [], id="loop"),
    pytest.param("void f() noexcept {\n    std::vector<int> v;\n}\n", [(2, "allocating")], id="vector"),
    pytest.param("void f() noexcept {\n    std::string s = \"x\";\n}\n", [(2, "allocating")], id="string"),
    pytest.param("void f() noexcept {\n    int* p = new int;\n}\n", [(2, "throwing new")], id="new"),
    pytest.param("void f() noexcept {\n    int* p = new (std::nothrow) int;\n}\n", [], id="nothrow-new"),
    pytest.param("void f() noexcept {\n    try {\n    } catch (...) {\n    }\n}\n",
                 [(2, "try block"), (3, "catch block")], id="try"),
    pytest.param("void f() noexcept {\n    // std::vector in a comment, \"new\" too\n}\n", [], id="comment"),
    pytest.param("const char* s = \"throw std::string\";\n", [], id="string-literal"),
    pytest.param("void f() noexcept {\n    std::vector<int> v;  // callback-safety: allow test\n}\n", [],
                 id="allowed"),
    pytest.param("int f(E* e, O* v) noexcept {\n    DocumentEdit g;\n    if (g.enterFor(e) < 0) return -1;\n"
                 "    O* it = PyObject_GetIter(v);\n    return 0;\n}\n",
                 [(4, "user code under an edit guard: PyObject_GetIter")], id="iteration-under-guard"),
    pytest.param("int f(E* e, O* v) noexcept {\n    O* it = PyObject_GetIter(v);\n    DocumentEdits g;\n"
                 "    if (g.cover({e}) < 0) return -1;\n    return 0;\n}\n", [], id="iteration-before-guard"),
    pytest.param("int f(E* e, O* v) noexcept {\n    {\n        DocumentEdit g;\n        g.enterFor(e);\n    }\n"
                 "    return PyObject_IsTrue(v);\n}\n", [], id="after-guard-block"),
    pytest.param("int f(E* e, O* v) noexcept {\n    DocumentEdit g;\n    g.enterFor(e);\n    if (!v) {\n"
                 "        g.leave();\n        return PyObject_IsTrue(v);\n    }\n    return PyObject_Hash(v);\n}\n",
                 [(8, "user code under an edit guard: PyObject_Hash")], id="after-leave"),
    pytest.param("int f(D* d, N* c) noexcept {\n    for (; c; c = c->next) {\n        O* p = elementFactory(d, c);\n"
                 "        if (!p) return -1;\n    }\n    return 0;\n}\n",
                 [(2, "loop steps on from c after user code (elementFactory)")], id="step-after-proxy"),
    pytest.param("int f(D* d, N* c) noexcept {\n    while (c) {\n        O* p = PyObject_CallNoArgs(d);\n"
                 "        c = nextElement(c);\n    }\n    return 0;\n}\n",
                 [(4, "loop steps on from c after user code (PyObject_CallNoArgs)")], id="step-after-call"),
    pytest.param("int f(D* d, N* c, N* p) noexcept {\n    while (c) {\n        O* o = elementFactory(d, c);\n"
                 "        c = c->parent == p ? c->next : p->children;\n    }\n    return 0;\n}\n", [],
                 id="step-after-parent-check"),
    pytest.param("int f(D* d, N* c) noexcept {\n    for (; c; c = c->next)\n"
                 "        if (c->type == 1) return elementFactory(d, c);\n    return 0;\n}\n", [], id="call-that-returns"),
    pytest.param("int f(D* d, N* c) noexcept {\n    for (; c; c = c->next) {\n        n += c->type;\n    }\n"
                 "    return elementFactory(d, c);\n}\n", [], id="call-after-loop"),
])
def test_checker_finds_what_it_should(checker, tmp_path, source, findings):
    path = tmp_path / "sample.cpp"
    path.write_text(source)
    found = checker.check_file(str(path))
    assert len(found) == len(findings), found
    for (line, what), (want_line, prefix) in zip(found, findings):
        assert line == want_line and what.startswith(prefix), (line, what)
