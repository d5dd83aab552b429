#!/usr/bin/env python3
"""Checks that no C++ exception can unwind through CPython or libxml2.

Every function of the extension modules runs on a path that CPython or libxml2 called, so the rules hold
for all of src/, src/trovil/ and include/krux/:

1. Nothing may throw: no `throw`, `try` or `catch` (the build uses -fno-exceptions as well), no plain
   `new` (only `new (std::nothrow)`), and no standard container or helper that allocates through a
   throwing operator new (std::vector, std::string, the maps and sets, std::function, smart-pointer
   factories, string streams ...). Growable storage comes from src/core/growable.h, which reports running out
   of memory instead.
2. Every function definition is `noexcept` (constructors included; destructors are implicitly; lambdas
   are exempt, since they can only call the functions this rule covers).
3. CMakeLists.txt compiles C++ with -fno-exceptions, so that a `throw` or `try` cannot even compile.
4. No user code runs under an edit guard (src/arbo/tree/docguard.h): from the point where a DocumentEdit,
   DocumentEdits, DocumentExclusive or NodeEdit variable is entered to the end of its block (or its
   leave()), no call that can run Python code of the caller (iteration, __index__, __str__, attribute
   access, calls, comparisons, __fspath__, proxy creation with its class lookup). A lexical check: calls
   through helpers are not followed.
5. No loop steps on from a node after user code ran in its iteration without taking the node's place again:
   Python code (a proxy's class lookup and _init(), any call of rule 4) may move the node into another
   document or free what follows it. Reported is a loop whose step reads a node's links (`x = x->next`,
   `x = nextElement(x)`, a `for` increment that does) after such a call in the same iteration, unless the
   iteration reads that node's parent again in between (`x->parent == ...`). Walks that make proxies take
   their nodes first (ProxyBatch) or step through proxyOfStep (src/arbo/iterate/iterators.h) instead.

    python3 tools/check_callback_safety.py        # exit 1 and a list of findings when a rule is broken

A line may opt out of one rule with a trailing comment `// callback-safety: allow <reason>`.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir))
SOURCE_DIRS = ["src", os.path.join("include", "krux")]  # with every folder below them
EXTENSIONS = (".cpp", ".h", ".inc")
ALLOW = "callback-safety: allow"

BANNED = [
    (re.compile(r"\bthrow\b"), "throw"),
    (re.compile(r"\btry\b"), "try block"),
    (re.compile(r"\bcatch\s*\("), "catch block"),
    (re.compile(r"\bnew\b(?!\s*\(\s*std::nothrow\s*\))"), "throwing new"),
    (re.compile(r"\bstd::(vector|basic_string|string|wstring|u8string|map|multimap|set|multiset|"
                r"unordered_map|unordered_set|unordered_multimap|unordered_multiset|deque|list|"
                r"forward_list|queue|stack|priority_queue|function|make_unique|make_shared|shared_ptr|"
                r"unique_ptr|to_string|stringstream|ostringstream|istringstream|regex|any|bad_alloc)\b"),
     "allocating standard container or helper"),
]

GUARD_TYPES = r"(?:DocumentEdit|DocumentEdits|DocumentExclusive|NodeEdit)"
GUARD_DECL = re.compile(r"\b(?:krux::)?" + GUARD_TYPES + r"\s+(\w+)\s*;")
USER_CODE = re.compile(r"\b(PyObject_GetIter|PyIter_Next|PySequence_Tuple|PySequence_List|PySequence_Fast|"
                       r"PyObject_Str|PyObject_Repr|PyObject_Format|PyObject_Call\w*|PyObject_Vectorcall\w*|"
                       r"PyNumber_AsSsize_t|PyNumber_Index|PyNumber_Long|PyNumber_Add|PyObject_IsTrue|"
                       r"PyObject_SetAttr\w*|PyObject_GetAttr\w*|PyObject_RichCompare\w*|PyObject_Hash|"
                       r"PyObject_GetItem|PyObject_SetItem|PySlice_Unpack|PyOS_FSPath|encodeFilename|"
                       r"elementFactory)\s*\(")

CONTROL = re.compile(r"^(if|for|while|switch|catch|do|else|return|case)\b")

# calls that may run Python code of the caller's for rule 5: rule 4's, and every way of making a proxy
LOOP_USER_CODE = re.compile(USER_CODE.pattern[:-len(r")\s*\(")] +
                            r"|elementFactory\w*|makeProxy\w*|proxyOfTaken|PyIter_Next)\s*\(")
LINKS = r"(?:next|prev|parent|children|last)"
STEP_FUNCTIONS = (r"(?:nextElement|previousElement|parentElement|nextSiblingElement|firstChildElement|"
                  r"lastChildElement|walkNext\w*|walkStep|walkVisitedFrom|elementLikeFrom|walk)")
ASSIGNMENT = re.compile(r"(?<![=!<>+\-*/&|^%])\b(\w+)\s*=(?!=)\s*([^;]*)")


def strip(text):
    """The text with comments and string and character literals blanked out (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == "'" and i + 1 < n and text[i + 1].isalnum() and re.search(r"(?<![\w'])\d[\w']*$", text[max(0, i - 64):i]):
            # a digit separator (1'000'000), not a character literal
            out.append(c)
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def allowed(raw_lines, line):
    return ALLOW in raw_lines[line - 1]


def function_headers(code):
    """(position of '{', header text) for every '{' that opens a function body (lambdas excluded)."""
    # preprocessor lines (macro bodies) are not code of their own here
    code = re.sub(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: re.sub(r"[^\n]", " ", m.group(0)), code)
    depth = 0       # parentheses and brackets
    braces = []     # kinds of the open braces: "init", "func" or "block"
    start = 0       # where the current statement began
    for pos, c in enumerate(code):
        if c in "([":
            depth += 1
        elif c in ")]":
            depth = max(depth - 1, 0)
        elif c == "}":
            if braces:
                braces.pop()
            if depth == 0:
                start = pos + 1
        elif c == ";" and depth == 0:
            start = pos + 1
        elif c == "{":
            header = " ".join(code[start:pos].split())
            if depth or (braces and braces[-1] == "init") or re.search(r"(=|,|return|\()\s*$", header) \
                    or not header:
                braces.append("init")
                continue
            if depth == 0:
                start = pos + 1
            # a macro that spells the signature (KRUX_FASTCALL(name)) carries its own noexcept
            if ")" not in header or CONTROL.match(header) or "](" in header.replace(" ", "") or \
                    re.match(r"^[A-Z][A-Z0-9_]*\(\w*\)$", header) or \
                    re.match(r"^(template\s*<.*>\s*)?(struct|class|union|enum|namespace)\b", header):
                braces.append("block")
                continue
            braces.append("func")
            yield pos, header


def user_code_under_guards(code):
    """(line, call) for every call that can run user code while an edit guard of the same block is held."""
    findings = []
    depth = 0
    guards = {}      # name -> brace depth of its declaration
    held = {}        # name -> depth at which it was entered
    suspended = {}   # name -> depth of the block whose leave() gave it back for that block's rest
    lines = code.split("\n")
    for number, line in enumerate(lines, 1):
        for m in GUARD_DECL.finditer(line):
            guards[m.group(1)] = depth
        for name in list(guards):
            if re.search(r"\b" + name + r"\s*\.\s*(enter\w*|cover\w*|add)\s*\(", line):
                held.setdefault(name, depth)
            if re.search(r"\b" + name + r"\s*\.\s*leave\s*\(", line) and name in held:
                suspended[name] = depth
        live = [n for n in held if n not in suspended]
        if live:
            for m in USER_CODE.finditer(line):
                findings.append((number, "user code under an edit guard: " + m.group(1)))
        for c in line:
            if c == "{":
                depth += 1
            elif c == "}":
                depth -= 1
                for name in [n for n, d in suspended.items() if d > depth]:
                    del suspended[name]
                for name in [n for n, d in guards.items() if d > depth]:
                    del guards[name]
                    held.pop(name, None)
                    suspended.pop(name, None)
    return findings


def matching(code, pos, opening, closing):
    """The position of the bracket closing the one at pos."""
    depth = 0
    for i in range(pos, len(code)):
        if code[i] == opening:
            depth += 1
        elif code[i] == closing:
            depth -= 1
            if depth == 0:
                return i
    return len(code)


def node_steps(text):
    """(offset, end, variable) of every assignment in text that moves a node variable along its links."""
    for m in ASSIGNMENT.finditer(text):
        var, rhs = m.group(1), m.group(2)
        if re.search(r"\b%s\s*->\s*%s\b" % (var, LINKS), rhs) or \
                re.search(r"\b%s\s*(?:<[^;()]*>)?\s*\(\s*%s\b" % (STEP_FUNCTIONS, var), rhs):
            yield m.start(), m.end(), var


def loops_stepping_after_user_code(code):
    """(line, message) for every loop that steps a node along its links after user code ran in the same
    iteration, without reading that node's parent again in between."""
    findings = []
    for m in re.finditer(r"\b(for|while)\s*\(", code):
        open_paren = m.end() - 1
        close_paren = matching(code, open_paren, "(", ")")
        header = code[open_paren + 1:close_paren]
        after = close_paren + 1
        while after < len(code) and code[after] in " \t\n":
            after += 1
        if after < len(code) and code[after] == "{":
            body_start, body_end = after + 1, matching(code, after, "{", "}")
        else:
            body_start, body_end = after, code.find(";", after) + 1
        body = code[body_start:body_end]
        parts = header.split(";") if m.group(1) == "for" and header.count(";") == 2 else None
        # the iteration as it runs: the body, then a for loop's increment
        iteration = body + (";" + parts[2] + ";" if parts else "")
        # a call in a return statement ends the loop: no step follows it
        call = next((c for c in LOOP_USER_CODE.finditer(iteration)
                     if not re.search(r"\breturn\b", re.split(r"[;{}]", iteration[:c.start()])[-1])), None)
        if not call:
            continue
        for offset, end, var in node_steps(iteration):
            if offset < call.start():
                continue
            between = iteration[call.start():end]  # the step itself may read the parent first
            if re.search(r"\b%s\s*->\s*parent\s*[!=]=" % var, between):
                continue
            where = body_start + offset if offset < len(body) else open_paren
            findings.append((line_of(code, where),
                             "loop steps on from %s after user code (%s) without taking its place again"
                             % (var, call.group(1))))
    return findings


def check_file(path):
    with open(path, encoding="utf-8") as f:
        raw = f.read()
    raw_lines = raw.split("\n")
    code = strip(raw)
    findings = []
    for number, line in enumerate(code.split("\n"), 1):
        for pattern, what in BANNED:
            if pattern.search(line) and not allowed(raw_lines, number):
                findings.append((number, what))
    for pos, header in function_headers(code):
        if "noexcept" in header or "KRUX_NOEXCEPT" in header or re.match(r"^(\w+::)*~", header):  # destructors are noexcept already
            continue
        number = line_of(code, pos)
        first = line_of(code, pos - len(header)) if len(header) < pos else number
        if any(allowed(raw_lines, k) for k in range(max(first, 1), number + 1)):
            continue
        findings.append((number, "function without noexcept: " + header[:100]))
    for number, what in user_code_under_guards(code):
        if not allowed(raw_lines, number):
            findings.append((number, what))
    for number, what in loops_stepping_after_user_code(code):
        if not allowed(raw_lines, number) and (number, what) not in findings:
            findings.append((number, what))
    return findings


def main():
    problems = 0
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        if "-fno-exceptions" not in f.read():
            print("CMakeLists.txt: C++ is not compiled with -fno-exceptions")
            problems += 1
    for d in SOURCE_DIRS:
        for base, dirs, names in sorted(os.walk(os.path.join(ROOT, d))):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(base, name)
                if not name.endswith(EXTENSIONS):
                    continue
                for number, what in check_file(path):
                    print("%s:%d: %s" % (os.path.relpath(path, ROOT), number, what))
                    problems += 1
    if problems:
        print("%d finding(s): see tools/check_callback_safety.py for the rules" % problems)
        return 1
    print("callback safety: no findings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
