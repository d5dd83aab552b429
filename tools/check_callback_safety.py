#!/usr/bin/env python3
"""Checks that no C++ exception can unwind through CPython or libxml2.

Every function of the extension modules runs on a path that CPython or libxml2 called, so the rules hold
for all of src/, src/_trovil/ and include/krux/:

1. Nothing may throw: no `throw`, `try` or `catch` (the build uses -fno-exceptions as well), no plain
   `new` (only `new (std::nothrow)`), and no standard container or helper that allocates through a
   throwing operator new (std::vector, std::string, the maps and sets, std::function, smart-pointer
   factories, string streams ...). Growable storage comes from src/growable.h, which reports running out
   of memory instead.
2. Every function definition is `noexcept` (constructors included; destructors are implicitly; lambdas
   are exempt, since they can only call the functions this rule covers).
3. CMakeLists.txt compiles C++ with -fno-exceptions, so that a `throw` or `try` cannot even compile.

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

CONTROL = re.compile(r"^(if|for|while|switch|catch|do|else|return|case)\b")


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
