#!/usr/bin/env python3
"""Checks that includes point down the layers of src/.

krux.arbo's folders form one stack, each seeing only the folders below it:

    core <- base <- errors <- tree <- {lookup, iterate} <- parse <- {output, query} <- validate <- xslt <- module

(src/core/, shared with the sibling modules, is at the bottom, src/arbo/<folder>/ above it; src/arbo/base/
holds what every unit of krux.arbo and no sibling module uses). A unit includes headers of its own folder and of
lower layers; two folders on one level do not include each other. The sibling modules (src/trovil/,
src/rovevarir/, src/sax/, src/builder/, src/html/diff/) include only src/core/, their own folder and
include/krux/; include/krux/ includes only itself.

The inversions that remain are listed in tools/include_inversions.txt, one "file -> included path" a line.
The list may only shrink: an inversion that is not on it is an error, and so is an entry that no longer
occurs (remove it once the inversion is broken). --all prints every inversion, listed or not.

The same layers hold at link level: with a build directory (--objects DIR, else $KRUX_BUILD_DIR, else
build/py311), `nm` lists what each object file of a module defines and what it references, and a reference
from one unit to a symbol defined in a unit of a higher (or the same) level is an inversion too. Those that
remain are listed in tools/link_inversions.txt, one "unit -> defining unit: symbol  # reason" a line, under
the same rule: the list may only shrink.

It also checks that no unit but src/core/compat_python.h uses the interpreter's private API: names starting
with _Py, and the internals of list objects (ob_item, allocated, PyListObject), which a CPython release may
change without notice. compat_python.h keeps each such use with its reason. Nor may any other unit call the
interpreter's look-ups that read a failure as "absent" (PyDict_GetItem, PyObject_HasAttr and the like):
compat_python.h has the forms that tell the two apart. Nor may any unit raise a MemoryError without words
(PyErr_NoMemory, a MemoryError made or set with no argument): src/core/nomemory.h's raiseNoMemory() says what ran out.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir))
ALLOWED = os.path.join(HERE, "include_inversions.txt")
LINK_ALLOWED = os.path.join(HERE, "link_inversions.txt")
EXTENSIONS = (".cpp", ".h", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# level of each folder of krux.arbo; core is below all of them
LEVELS = {"core": 0, "arbo/base": 1, "arbo/errors": 2, "arbo/tree": 3, "arbo/lookup": 4, "arbo/iterate": 4,
          "arbo/parse": 5, "arbo/output": 6, "arbo/query": 6, "arbo/validate": 7, "arbo/xslt": 8, "arbo/module": 9}
SIBLINGS = ("trovil", "rovevarir", "sax", "builder", "html/diff")


def folder_of(path):
    """The layer folder of a path relative to src/ ("arbo/tree", "rovevarir", ...), or None."""
    for name in sorted(LEVELS, key=len, reverse=True) + list(SIBLINGS):
        if path == name or path.startswith(name + "/"):
            return name
    return None


def inversion(unit, included):
    """Why `unit` (relative to the repository) may not include `included`, or None if it may."""
    if unit.startswith("include/krux/"):
        return None if included.startswith("krux/") else "include/krux/ includes only itself"
    own = folder_of(unit[len("src/"):])
    target = "include/krux" if included.startswith("krux/") else folder_of(included)
    if own is None or target == own or target == "include/krux" or target == "core":
        return None
    if own in SIBLINGS or target in SIBLINGS or target is None:
        return "sibling modules see only core and include/krux"
    if own == "core":
        return "core includes nothing above it"
    if LEVELS[target] == LEVELS[own]:
        return "sideways include"
    if LEVELS[target] > LEVELS[own]:
        return "upward include"
    return None


def units():
    """Every (unit, text) of src/ and include/krux/, the unit relative to the repository, in file order."""
    for top in ("src", os.path.join("include", "krux")):
        for base, dirs, names in sorted(os.walk(os.path.join(ROOT, top))):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(EXTENSIONS):
                    path = os.path.join(base, name)
                    with open(path, encoding="utf-8") as f:
                        yield os.path.relpath(path, ROOT).replace(os.sep, "/"), f.read()


def inversions():
    """Every (unit, included path, reason) in src/ and include/krux/, in file order."""
    found = []
    for unit, text in units():
        for included in INCLUDE.findall(text):
            why = inversion(unit, included)
            if why:
                found.append((unit, included, why))
    return found


PRIVATE_API = re.compile(r"\b_Py\w+|\bob_item\b|\bPyListObject\b|(?<=->)allocated\b")
PRIVATE_API_HOME = "src/core/compat_python.h"
# comments and literals, which may name anything
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def private_names(text):
    """The private interpreter names that C++ source text uses in code (not in comments or literals)."""
    return PRIVATE_API.findall(NOT_CODE.sub(" ", text))


def private_api_uses():
    """Every (unit, name) where a unit other than compat_python.h uses the private API, in file order."""
    return [(unit, used) for unit, text in units() if unit != PRIVATE_API_HOME for used in private_names(text)]


# calls that read any failure (no memory for a key, a failing __eq__ or getter) as "absent" and clear it, even
# an exception pending before the call: compat_python.h has the forms that tell the two apart
FAILURE_AS_ABSENT = re.compile(r"\b(?:PyDict_GetItem|PyDict_GetItemString|PyObject_HasAttr|PyObject_HasAttrString|"
                               r"PyMapping_HasKey|PyMapping_HasKeyString|PyThreadState_GetDict)\b")


def failure_as_absent_names(text):
    """The calls in C++ source text (not in comments or literals) that read a failure as absent."""
    return FAILURE_AS_ABSENT.findall(NOT_CODE.sub(" ", text))


def failure_as_absent_uses():
    """Every (unit, name) where a unit other than compat_python.h calls one of them, in file order."""
    return [(unit, used) for unit, text in units() if unit != PRIVATE_API_HOME
            for used in failure_as_absent_names(text)]


# MemoryErrors without words: src/core/nomemory.h raises the one with them
WORDLESS_MEMORY_ERROR = re.compile(r"\bPyErr_NoMemory\b|\bPyErr_SetNone\(\s*PyExc_MemoryError\b|"
                                   r"\bPyObject_CallNoArgs\(\s*PyExc_MemoryError\b")
NO_MEMORY_HOME = "src/core/nomemory.h"


def wordless_memory_error_names(text):
    """The calls in C++ source text (not in comments or literals) that raise a MemoryError without words."""
    return WORDLESS_MEMORY_ERROR.findall(NOT_CODE.sub(" ", text))


def wordless_memory_error_uses():
    """Every (unit, call) where a unit raises a MemoryError without words, in file order."""
    return [(unit, used) for unit, text in units() if unit != NO_MEMORY_HOME
            for used in wordless_memory_error_names(text)]


# the include rule's reasons, worded for references
LINK_WORDING = {"upward include": "upward reference", "sideways include": "sideways reference",
                "core includes nothing above it": "core references nothing above it"}
# nm's kinds of strong definitions: text, data, bss, read-only data (weak and inline ones are each unit's own)
DEFINED = frozenset("TDBR")


def object_files(build):
    """The object files of a build directory, relative to it (CMakeFiles/<target>.dir/src/...cpp.o)."""
    found = []
    for base, dirs, names in sorted(os.walk(os.path.join(build, "CMakeFiles"))):
        dirs.sort()
        found.extend(os.path.relpath(os.path.join(base, n), build) for n in sorted(names) if n.endswith(".o"))
    return found


def unit_of_object(path):
    """(target, unit) of an object file path relative to the build: ("arbo.dir", "src/core/args.cpp")."""
    parts = path.replace(os.sep, "/").split("/")
    return parts[1], "/".join(parts[2:])[:-len(".o")]


NM_LINE = re.compile(r"\s*(?:[0-9a-fA-F]+\s+)?(\S)\s+(.+)$")


def link_inversions_in(nm_output):
    """Every (unit, defining unit, symbol, reason) in the output of `nm -A -C` over a build's object files
    (paths relative to the build), where a unit references a symbol that a unit it may not include defines
    in the same module."""
    defined, referenced = {}, []
    for line in nm_output.splitlines():
        path, _, rest = line.partition(".o:")
        # "[address] kind symbol": a demangled symbol holds spaces ("krux::f(_object*, int)")
        match = NM_LINE.match(rest)
        if not match:
            continue
        kind, symbol = match.groups()
        target, unit = unit_of_object(path + ".o")
        if kind == "U":
            referenced.append((target, unit, symbol))
        elif kind in DEFINED:
            defined.setdefault((target, symbol), unit)
    found = []
    for target, unit, symbol in referenced:
        home = defined.get((target, symbol))
        if home is None or home == unit or not unit.startswith("src/") or not home.startswith("src/"):
            continue
        why = inversion(unit, home[len("src/"):])
        if why:
            found.append((unit, home, symbol, LINK_WORDING.get(why, why)))
    return found


def link_inversions(build):
    """The link-level inversions of a build directory's object files, or None when it has none."""
    objects = object_files(build)
    if not objects:
        return None
    proc = subprocess.run(["nm", "-A", "-C"] + objects, cwd=build, capture_output=True, text=True, check=True)
    return link_inversions_in(proc.stdout)


def read_link_allowed():
    allowed = []
    with open(LINK_ALLOWED, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                unit, _, rest = line.partition("->")
                home, _, symbol = rest.partition(":")
                allowed.append((unit.strip(), home.strip(), symbol.strip()))
    return allowed


def default_build():
    build = os.environ.get("KRUX_BUILD_DIR") or os.path.join(ROOT, "build", "py311")
    return build if os.path.isdir(build) else None


def read_allowed():
    allowed = []
    if os.path.exists(ALLOWED):
        with open(ALLOWED, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    unit, _, included = line.partition("->")
                    allowed.append((unit.strip(), included.strip()))
    return allowed


def main(argv):
    found = inversions()
    build = argv[argv.index("--objects") + 1] if "--objects" in argv else default_build()
    linked = link_inversions(build) if build else None
    if "--all" in argv:
        for unit, included, why in found:
            print("%s -> %s: %s" % (unit, included, why))
        print("%d inversion(s)" % len(found))
        for unit, home, symbol, why in linked or ():
            print("%s -> %s: %s: %s" % (unit, home, symbol, why))
        if linked is not None:
            print("%d link-level inversion(s)" % len(linked))
        return 0
    allowed = set(read_allowed())
    problems = 0
    for unit, included, why in found:
        if (unit, included) not in allowed:
            print("%s -> %s: %s" % (unit, included, why))
            problems += 1
    for unit, included in sorted(allowed - {(u, i) for u, i, _ in found}):
        print("%s -> %s: no longer occurs; remove it from tools/include_inversions.txt" % (unit, included))
        problems += 1
    if linked is not None:
        link_allowed = set(read_link_allowed())
        for unit, home, symbol, why in linked:
            if (unit, home, symbol) not in link_allowed:
                print("%s -> %s: %s: %s" % (unit, home, symbol, why))
                problems += 1
        for unit, home, symbol in sorted(link_allowed - {(u, h, s) for u, h, s, _ in linked}):
            print("%s -> %s: %s: no longer occurs; remove it from tools/link_inversions.txt" % (unit, home, symbol))
            problems += 1
    for unit, used in private_api_uses():
        print("%s: uses %s, private interpreter API; only %s may" % (unit, used, PRIVATE_API_HOME))
        problems += 1
    for unit, used in failure_as_absent_uses():
        print("%s: uses %s, which reads a failure as absent; %s tells them apart" % (unit, used, PRIVATE_API_HOME))
        problems += 1
    for unit, used in wordless_memory_error_uses():
        print("%s: uses %s, a MemoryError without words; raise %s's raiseNoMemory()" % (unit, used, NO_MEMORY_HOME))
        problems += 1
    if problems:
        print("%d finding(s): see tools/check_includes.py for the layers" % problems)
        return 1
    print("includes: %d listed inversion(s) remain, no new ones" % len(found))
    if linked is None:
        print("link level: no object files found (build a tree, or pass --objects DIR)")
    else:
        print("link level: %d listed inversion(s) remain, no new ones" % len(linked))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
