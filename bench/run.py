#!/usr/bin/env python3
"""Benchmarks of krux against plain libxml2 and xml.etree.ElementTree.

    python3 bench/run.py [--quick] [--only NAME ...] [--repeat N] [--build DIR]

Every operation is timed with up to three implementations side by side:
"libxml2" (the C program bench/libxml_ref.c), "etree" (the standard
library's xml.etree.ElementTree) and "krux" (krux.arbo, when importable and
when it has the operation).  The inputs are generated deterministically and
cached in bench/.cache/.  See bench/README.md.
"""

import argparse
import atexit
import gc
import io
import json
import math
import os
import platform
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(BENCH_DIR)
CACHE_DIR = os.path.join(BENCH_DIR, ".cache")
REF_SOURCE = os.path.join(BENCH_DIR, "libxml_ref.c")
REF_BINARY = os.path.join(CACHE_DIR, "libxml_ref")

IMPLEMENTATIONS = ("libxml2", "etree", "krux")


# ---------------------------------------------------------------------------
# Input documents
# ---------------------------------------------------------------------------

# Bump when the generator changes, so that cached documents are regenerated.
# 3: "mail" elements, and a "featured" attribute on about half of the unprefixed "item" elements.
GENERATOR_VERSION = 3
SEED = 20240601

NS_A = "urn:krux-bench:a"
NS_B = "urn:krux-bench:b"
NS_DEFAULT = "urn:krux-bench:default"

TAGS = ("item", "entry", "name", "value", "note", "group", "section", "title",
        "data", "meta", "ref", "para", "list", "field", "record", "link", "mail")
ATTRS = ("id", "type", "lang", "class", "href", "ref", "status", "key",
         "version", "label")
WORDS = ("the", "of", "and", "to", "in", "is", "that", "for", "it", "as",
         "with", "was", "on", "be", "at", "by", "this", "had", "not", "are",
         "but", "from", "or", "have", "an", "they", "which", "one", "you",
         "were", "all", "we", "when", "there", "can", "more", "if", "no",
         "xml", "tree", "node", "parser", "element", "attribute", "library",
         "speed", "memory", "value", "2024", "42", "3.14", "R&D", "a<b",
         "x>y", '"quoted"', "it's")
NON_ASCII_WORDS = ("café", "naïve", "Straße", "Ærøskøbing", "żółw", "Привет",
                   "мир", "ελληνικά", "日本語", "中文", "한국어", "עברית",
                   "العربية", "€100", "🙂")
NON_ASCII_RATE = 0.04  # fraction of words taken from NON_ASCII_WORDS


def _escape_text(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _escape_attr(s):
    return _escape_text(s).replace('"', "&quot;")


class _DocumentWriter:
    """Writes a random but reproducible mixed-content document.

    Only random.random() is used: its output for a given seed is stable
    across Python versions, unlike some of the helpers built on it.
    """

    def __init__(self, seed, max_depth):
        self.random = random.Random(seed).random
        self.max_depth = max_depth

    def pick(self, seq):
        return seq[int(self.random() * len(seq))]

    def word(self):
        if self.random() < NON_ASCII_RATE:
            return self.pick(NON_ASCII_WORDS)
        return self.pick(WORDS)

    def words(self, low, high):
        n = low + int(self.random() * (high - low + 1))
        return " ".join(self.word() for _ in range(n))

    def element(self, out, depth, max_depth):
        r = self.random
        tag = self.pick(TAGS)
        x = r()
        if x < 0.12:
            tag = "a:" + tag
        elif x < 0.18:
            tag = "b:" + tag
        out.append("<" + tag)
        if depth == 1 and r() < 0.1:
            out.append(' xmlns="%s"' % NS_DEFAULT)
        n_attrs = int(r() * 4)
        start = int(r() * len(ATTRS))
        for k in range(n_attrs):
            name = ATTRS[(start + k) % len(ATTRS)]
            out.append(' %s="%s"' % (name, _escape_attr(self.words(1, 3))))
        if r() < 0.05:
            out.append(' a:lang="%s"' % self.pick(("en", "fr", "de", "ja")))
        if tag == "item" and r() < 0.5:
            out.append(' featured="%s"' % ("yes" if r() < 0.5 else "no"))

        if depth >= max_depth or r() < 0.08 * depth:
            # leaf: mostly text, sometimes empty
            if r() < 0.15:
                out.append("/>")
                return
            out.append(">")
            if r() < 0.004:
                out.append("<![CDATA[raw <markup> & " + self.words(2, 8) + "]]>")
            else:
                out.append(_escape_text(self.words(1, 10)))
            out.append("</%s>" % tag)
            return

        out.append(">")
        if r() < 0.5:
            out.append(_escape_text(self.words(1, 6)))
        if r() < 0.03:
            # a long list of siblings
            n_children = 10 + int(r() * 40)
        else:
            n_children = 1 + int(r() * 4)
        for _ in range(n_children):
            self.element(out, depth + 1, max_depth)
            x = r()
            if x < 0.3:
                out.append(_escape_text(self.words(1, 5)))
            elif x < 0.32:
                out.append("<!-- %s -->" % self.words(2, 6).replace("--", "- -"))
        out.append("</%s>" % tag)

    def write(self, path, target_bytes):
        head = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                "<!-- krux benchmark document, generator version %d -->\n"
                '<root xmlns:a="%s" xmlns:b="%s">\n'
                % (GENERATOR_VERSION, NS_A, NS_B))
        tail = "</root>\n"
        size = empty = len(head) + len(tail)
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8", newline="\n") as f:
            f.write(head)
            while size < target_bytes:
                out = []
                max_depth = 4 + int(self.random() * (self.max_depth - 3))
                self.element(out, 1, max_depth)
                out.append("\n")
                chunk = "".join(out)
                n = len(chunk.encode("utf-8"))
                if size > empty and size + n > target_bytes * 1.1:
                    continue  # too big to end on: try another record
                f.write(chunk)
                size += n
            f.write(tail)
        os.replace(tmp, path)


def document(name, target_bytes, max_depth=8):
    """Path of a generated document, created on first use."""
    os.makedirs(CACHE_DIR, exist_ok=True)
    path = os.path.join(CACHE_DIR, "%s-%d-v%d.xml"
                        % (name, target_bytes, GENERATOR_VERSION))
    if not os.path.exists(path):
        print("generating %s ..." % os.path.relpath(path, REPO_ROOT),
              file=sys.stderr, flush=True)
        _DocumentWriter(SEED + target_bytes, max_depth).write(path, target_bytes)
    return path


# An auction site in the shape of the XMark benchmark's documents: regions of items (each with a mailbox of
# mails), categories, people, open and closed auctions; descriptions are mixed content. The path queries and
# the iteration rows run on it.
AUCTION_VERSION = 1
REGIONS = ("africa", "asia", "australia", "europe", "namerica", "samerica")


class _AuctionWriter:
    def __init__(self, seed):
        self.random = random.Random(seed).random
        self.ids = 0

    def pick(self, seq):
        return seq[int(self.random() * len(seq))]

    def count(self, low, high):
        return low + int(self.random() * (high - low + 1))

    def words(self, low, high):
        return " ".join(self.pick(WORDS[:38]) for _ in range(self.count(low, high)))

    def new_id(self, kind):
        self.ids += 1
        return "%s%d" % (kind, self.ids)

    def text(self, out):
        out.append("<text>")
        for _ in range(self.count(1, 4)):
            out.append(self.words(3, 12) + " ")
            x = self.random()
            if x < 0.3:
                out.append("<keyword>%s</keyword> " % self.words(1, 2))
            elif x < 0.45:
                out.append("<bold>%s</bold> " % self.words(1, 3))
            elif x < 0.55:
                out.append("<emph>%s</emph> " % self.words(1, 3))
        out.append("</text>")

    def description(self, out):
        out.append("<description>")
        if self.random() < 0.3:
            out.append("<parlist>")
            for _ in range(self.count(2, 4)):
                out.append("<listitem>")
                self.text(out)
                out.append("</listitem>")
            out.append("</parlist>")
        else:
            self.text(out)
        out.append("</description>")

    def date(self):
        return "%02d/%02d/%d" % (self.count(1, 12), self.count(1, 28), self.count(1998, 2001))

    def item(self, out):
        out.append('<item id="%s"%s>' % (self.new_id("item"),
                                         ' featured="yes"' if self.random() < 0.1 else ""))
        out.append("<location>%s</location>" % self.pick(("United States", "Germany", "Japan", "Zambia")))
        out.append("<quantity>%d</quantity>" % self.count(1, 3))
        out.append("<name>%s</name>" % self.words(1, 4))
        out.append("<payment>%s</payment>" % self.pick(("Creditcard", "Cash", "Money order, Cash")))
        self.description(out)
        out.append("<shipping>%s</shipping>" % self.words(2, 6))
        for _ in range(self.count(1, 4)):
            out.append('<incategory category="category%d"/>' % self.count(0, 999))
        out.append("<mailbox>")
        for _ in range(self.count(0, 4)):
            out.append("<mail><from>%s</from><to>%s</to><date>%s</date>"
                       % (self.words(2, 3), self.words(2, 3), self.date()))
            self.text(out)
            out.append("</mail>")
        out.append("</mailbox></item>")

    def person(self, out):
        out.append('<person id="%s"><name>%s</name><emailaddress>mailto:%s@example.com</emailaddress>'
                   % (self.new_id("person"), self.words(2, 2), self.pick(WORDS[:38])))
        if self.random() < 0.5:
            out.append("<phone>+%d (%d) %d</phone>" % (self.count(1, 99), self.count(10, 999),
                                                        self.count(100000, 9999999)))
        if self.random() < 0.5:
            out.append("<address><street>%d %s St</street><city>%s</city><country>%s</country>"
                       "<zipcode>%d</zipcode></address>"
                       % (self.count(1, 99), self.words(1, 1), self.words(1, 1),
                          self.pick(("United States", "Germany", "Japan")), self.count(1, 99999)))
        if self.random() < 0.6:
            out.append('<profile income="%d.%02d">' % (self.count(9000, 99999), self.count(0, 99)))
            for _ in range(self.count(0, 3)):
                out.append('<interest category="category%d"/>' % self.count(0, 999))
            out.append("<business>%s</business><age>%d</age></profile>"
                       % (self.pick(("Yes", "No")), self.count(18, 80)))
        out.append("</person>")

    def open_auction(self, out):
        out.append('<open_auction id="%s"><initial>%d.%02d</initial>'
                   % (self.new_id("open_auction"), self.count(1, 300), self.count(0, 99)))
        for _ in range(self.count(0, 6)):
            out.append('<bidder><date>%s</date><time>%02d:%02d:%02d</time><personref person="person%d"/>'
                       "<increase>%d.00</increase></bidder>"
                       % (self.date(), self.count(0, 23), self.count(0, 59), self.count(0, 59),
                          self.count(0, 9999), self.count(1, 50)))
        out.append('<current>%d.00</current><itemref item="item%d"/><seller person="person%d"/>'
                   % (self.count(1, 500), self.count(0, 9999), self.count(0, 9999)))
        out.append("<annotation><author person=\"person%d\"/>" % self.count(0, 9999))
        self.description(out)
        out.append("<happiness>%d</happiness></annotation><quantity>1</quantity><type>Regular</type>"
                   "<interval><start>%s</start><end>%s</end></interval></open_auction>"
                   % (self.count(1, 10), self.date(), self.date()))

    def closed_auction(self, out):
        out.append('<closed_auction><seller person="person%d"/><buyer person="person%d"/>'
                   '<itemref item="item%d"/><price>%d.00</price><date>%s</date><quantity>1</quantity>'
                   "<type>Featured</type><annotation><author person=\"person%d\"/>"
                   % (self.count(0, 9999), self.count(0, 9999), self.count(0, 9999), self.count(1, 900),
                      self.date(), self.count(0, 9999)))
        self.description(out)
        out.append("<happiness>%d</happiness></annotation></closed_auction>" % self.count(1, 10))

    def write(self, path, target_bytes):
        # the shares of the sections follow XMark's: items about half the bytes, then auctions and people
        sections = [("regions", None, 0.50), ("categories", "category", 0.03), ("people", "person", 0.17),
                    ("open_auctions", "open_auction", 0.20), ("closed_auctions", "closed_auction", 0.10)]
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8", newline="\n") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<site>\n')
            for section, record, share in sections:
                f.write("<%s>\n" % section)
                budget = target_bytes * share
                groups = REGIONS if record is None else (None,)
                for group in groups:
                    if group:
                        f.write("<%s>\n" % group)
                    size = 0
                    while size < budget / len(groups):
                        out = []
                        if record is None:
                            self.item(out)
                        elif record == "category":
                            out.append('<category id="%s"><name>%s</name>' % (self.new_id("category"),
                                                                               self.words(1, 3)))
                            self.description(out)
                            out.append("</category>")
                        else:
                            getattr(self, record)(out)
                        out.append("\n")
                        chunk = "".join(out)
                        f.write(chunk)
                        size += len(chunk)
                    if group:
                        f.write("</%s>\n" % group)
                f.write("</%s>\n" % section)
            f.write("</site>\n")
        os.replace(tmp, path)


def auction_document(target_bytes):
    """Path of the generated auction document, created on first use."""
    os.makedirs(CACHE_DIR, exist_ok=True)
    path = os.path.join(CACHE_DIR, "auction-%d-v%d.xml" % (target_bytes, AUCTION_VERSION))
    if not os.path.exists(path):
        print("generating %s ..." % os.path.relpath(path, REPO_ROOT), file=sys.stderr, flush=True)
        _AuctionWriter(SEED + target_bytes).write(path, target_bytes)
    return path


# ---------------------------------------------------------------------------
# libxml2 reference program
# ---------------------------------------------------------------------------

def build_reference():
    """Compile bench/libxml_ref.c if needed; return (binary, error)."""
    if (os.path.exists(REF_BINARY)
            and os.path.getmtime(REF_BINARY) >= os.path.getmtime(REF_SOURCE)):
        return REF_BINARY, None
    cc = os.environ.get("CC", "cc")
    if not shutil.which(cc) or not shutil.which("pkg-config"):
        return None, "no %s or pkg-config" % cc
    try:
        flags = subprocess.run(
            ["pkg-config", "--cflags", "--libs", "libxml-2.0"],
            check=True, capture_output=True, text=True).stdout.split()
    except subprocess.CalledProcessError as e:
        return None, "pkg-config libxml-2.0: " + e.stderr.strip()
    os.makedirs(CACHE_DIR, exist_ok=True)
    cmd = [cc, "-O2", "-std=c99", "-D_POSIX_C_SOURCE=200809L", "-pthread",
           REF_SOURCE, "-o", REF_BINARY] + flags
    if os.path.exists(CALLGRIND_HEADER):
        cmd.append("-DHAVE_CALLGRIND")
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        return None, "compiling libxml_ref.c failed:\n" + proc.stderr
    return REF_BINARY, None


# Instruction counts (--instructions): each measured call runs once under valgrind's callgrind, with the
# instrumentation switched on only around it (libxml_ref.c does that itself, Python through icount.c).
CALLGRIND_HEADER = "/usr/include/valgrind/callgrind.h"
ICOUNT_SOURCE = os.path.join(BENCH_DIR, "icount.c")
ICOUNT_LIBRARY = os.path.join(CACHE_DIR, "icount.so")
VALGRIND = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=/dev/null"]


def build_icount():
    """Compile bench/icount.c if needed; return an error text or None."""
    if not shutil.which("valgrind") or not os.path.exists(CALLGRIND_HEADER):
        return "needs valgrind and its headers (%s)" % CALLGRIND_HEADER
    if (os.path.exists(ICOUNT_LIBRARY)
            and os.path.getmtime(ICOUNT_LIBRARY) >= os.path.getmtime(ICOUNT_SOURCE)):
        return None
    os.makedirs(CACHE_DIR, exist_ok=True)
    proc = subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", ICOUNT_SOURCE,
                           "-o", ICOUNT_LIBRARY], capture_output=True, text=True)
    return None if proc.returncode == 0 else "compiling icount.c failed:\n" + proc.stderr


def collected_instructions(stderr):
    """The instruction count callgrind reports at exit ("Collected : N")."""
    for line in stderr.splitlines():
        if "Collected :" in line:
            return int(line.split("Collected :")[1].split()[0])
    raise RuntimeError("no instruction count from callgrind")


# The CPU every one-thread measurement runs on (None: wherever the scheduler puts it). Contenders of a
# row on one CPU see the same machine: on shared virtual machines one CPU can be much slower than the
# others (taking the host's interrupts), and a ratio of two processes placed apart measures that.
PIN_CPU = None


def pinned(threads):
    """preexec_fn for a measuring child of an operation running `threads` threads."""
    if PIN_CPU is None or threads != 1:
        return None
    return lambda: os.sched_setaffinity(0, {PIN_CPU})


def choose_cpu(option):
    """The CPU --cpu names: a number, "none", or "auto" (the highest-numbered CPU this process may use;
    CPU 0 takes most interrupts)."""
    if option == "none" or not hasattr(os, "sched_getaffinity"):
        return None
    allowed = os.sched_getaffinity(0)
    if option == "auto":
        return max(allowed) if len(allowed) > 1 else None
    cpu = int(option)
    if cpu not in allowed:
        raise ValueError("CPU %d is not available to this process (%s)" % (cpu, sorted(allowed)))
    return cpu


def run_reference(binary, op, path, n, repeat, number, extra=(), instructions=False, threads=1):
    """Seconds (or instructions) per call of one libxml_ref operation."""
    cmd = [binary, "--ops", op, "--number", str(number), *extra,
           path or "-", str(repeat), str(n)]
    if instructions:
        cmd = VALGRIND + [cmd[0], "--instructions"] + cmd[1:]
    proc = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=pinned(threads))
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr.strip() or "exit %d" % proc.returncode)
    value = json.loads(proc.stdout)[op]
    if instructions and op != "tree-memory":
        return collected_instructions(proc.stderr) / number
    return value


def libxml2_version(binary):
    if binary is None:
        return "unknown"
    proc = subprocess.run([binary, "--version"], capture_output=True, text=True)
    v = json.loads(proc.stdout)
    return "%s (runtime %s)" % (v["compiled"], v["runtime"])


# ---------------------------------------------------------------------------
# Operations
# ---------------------------------------------------------------------------

class Unavailable(Exception):
    """The implementation does not have this operation (yet)."""


def probe(fn):
    """Call fn once on a tiny input; if it fails, the operation is n/a."""
    try:
        fn()
    except Exception as e:
        raise Unavailable("%s: %s" % (type(e).__name__, e)) from e


class Operation:
    """One benchmarked operation, with up to three implementations.

    libxml2: ctx -> (libxml_ref operation, file or None, n)
    etree, krux: (ctx, module) -> a function of no arguments that performs
        the operation once.  Whatever is done before returning it (parsing
        the tree to serialize, probing) is not timed.  Raising Unavailable
        (see probe()) means "n/a"; any other exception is an error.
    number: calls per timed loop, for operations much shorter than the
        clock's resolution; times are reported per call.
    """

    def __init__(self, name, label, libxml2=None, etree=None, krux=None,
                 number=1, memory=False, unit="s", threads=1, gc=False):
        self.name = name
        self.threads = threads  # worker threads it runs; only one-thread operations are pinned to a CPU
        self.label = label
        self.impls = {"libxml2": libxml2, "etree": etree, "krux": krux}
        self.number = number
        self.memory = memory  # also report the peak memory of the measuring process
        # "s": seconds per call; "bytes": how much the resident size grew while the function ran once
        # (it returns what it made, which is kept until measured); "longest": seconds the function returns,
        # run once (the longest wait it saw); "ratio": the factor the function returns, called once with
        # --repeat (a measurement of its own against another, in one run)
        self.unit = unit
        self.gc = gc  # times it with Python's cyclic collector on (as --gc does for every row)


OPERATIONS = {}


def operation(name, label, **kwargs):
    OPERATIONS[name] = Operation(name, label, **kwargs)


class Context:
    """Inputs shared by all operations."""

    def __init__(self, quick):
        self.large_path = document("large", 5_000_000 if quick else 50_000_000)
        self.small_path = document("small", 5_000, max_depth=5)
        self.auction_path = auction_document(5_000_000 if quick else 50_000_000)
        self.threads_path = auction_document(5_000_000)  # each thread of the parallel parses reads one
        self.create_n = 100_000 if quick else 1_000_000
        self._data = {}

    def data(self, path):
        if path not in self._data:
            with open(path, "rb") as f:
                self._data[path] = f.read()
        return self._data[path]

    @property
    def large(self):
        return self.data(self.large_path)

    @property
    def small(self):
        return self.data(self.small_path)

    @property
    def auction(self):
        return self.data(self.auction_path)


PROBE_XML = b"<probe a='1'>text<child/>tail</probe>"


def _parse(which):
    def etree(ctx, mod):
        data = getattr(ctx, which)
        return lambda: mod.fromstring(data)

    def krux(ctx, mod):
        probe(lambda: mod.fromstring(PROBE_XML))
        return etree(ctx, mod)

    return etree, krux


def _tostring(which):
    def etree(ctx, mod):
        root = mod.fromstring(getattr(ctx, which))
        return lambda: mod.tostring(root)

    def krux(ctx, mod):
        probe(lambda: mod.tostring(mod.fromstring(PROBE_XML)))
        return etree(ctx, mod)

    return etree, krux


def _create_etree(ctx, mod):
    n = ctx.create_n
    Element, SubElement = mod.Element, mod.SubElement

    def create():
        root = Element("root")
        for i in range(n):
            e = SubElement(root, "item")
            e.text = "some text"
            e.set("id", str(i))
    return create


def _create_krux(ctx, mod):
    def create_one():
        e = mod.SubElement(mod.Element("root"), "item")
        e.text = "some text"
        e.set("id", "0")
    probe(create_one)
    return _create_etree(ctx, mod)


etree, krux = _parse("large")
operation("parse", "parse (large)",
          libxml2=lambda c: ("parse", c.large_path, 0),
          etree=etree, krux=krux)
def _parse_beside_ids_krux(ctx, mod):
    """parse (large) while another live document holds an ID record."""
    probe(lambda: mod.fromstring(PROBE_XML))
    data = ctx.large
    held = mod.fromstring('<r xml:id="held"/>')

    def run():
        held.tag  # (kept alive by the closure)
        return mod.fromstring(data)
    return run


operation("parse-beside-ids", "parse (large) beside a document with an ID", krux=_parse_beside_ids_krux)
etree, krux = _parse("small")
operation("parse-small", "parse (small)", number=2000,
          libxml2=lambda c: ("parse", c.small_path, 0),
          etree=etree, krux=krux)
etree, krux = _tostring("large")
operation("tostring", "tostring (large)",
          libxml2=lambda c: ("serialize", c.large_path, 0),
          etree=etree, krux=krux)
etree, krux = _tostring("small")
operation("tostring-small", "tostring (small)", number=2000,
          libxml2=lambda c: ("serialize", c.small_path, 0),
          etree=etree, krux=krux)
operation("create", "create {n}",
          libxml2=lambda c: ("create", None, c.create_n),
          etree=_create_etree, krux=_create_krux)


def validity_document(kind):
    """Path of a document that its internal DTD finds invalid everywhere: "siblings" has 32 000 undeclared
    children under its root, "levels" 8 000 elements declared EMPTY, each inside the one before."""
    os.makedirs(CACHE_DIR, exist_ok=True)
    path = os.path.join(CACHE_DIR, "invalid-%s.xml" % kind)
    if not os.path.exists(path):
        if kind == "siblings":
            text = ('<?xml version="1.0"?>\n<!DOCTYPE r [<!ELEMENT r (a)*><!ELEMENT a EMPTY>]>\n<r>'
                    + "<c/>" * 32_000 + "</r>\n")
        else:
            text = ('<?xml version="1.0"?>\n<!DOCTYPE d [<!ELEMENT d EMPTY>]>\n'
                    + "<d>" * 8_000 + "</d>" * 8_000 + "\n")
        with open(path + ".tmp", "w", encoding="ascii") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
    return path


def _parse_valid_krux(kind):
    def krux(ctx, mod):
        data = ctx.data(validity_document(kind))
        probe(lambda: mod.XMLParser(dtd_validation=True, huge_tree=True))

        def parse():
            parser = mod.XMLParser(dtd_validation=True, huge_tree=True)
            try:
                mod.fromstring(data, parser)
            except mod.XMLSyntaxError:
                pass
            if len(parser.error_log) < 7_999:
                raise RuntimeError("expected a report per element, got %d" % len(parser.error_log))
        return parse
    return krux


for _kind in ("siblings", "levels"):
    operation("parse-valid-%s" % _kind, {"siblings": "invalid 32k siblings", "levels": "invalid 8k levels"}[_kind],
              libxml2=lambda c, k=_kind: ("parse-valid", validity_document(k), 0), krux=_parse_valid_krux(_kind))


def _tostring_threads(threads):
    """`threads` threads serialising one shared tree at once: wall time of one round."""
    import threading

    def etree(ctx, mod):
        root = mod.fromstring(ctx.large)

        def round_():
            workers = [threading.Thread(target=mod.tostring, args=(root,)) for _ in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        return round_

    def krux(ctx, mod):
        probe(lambda: mod.tostring(mod.fromstring(PROBE_XML)))
        return etree(ctx, mod)

    return etree, krux


# ---------------------------------------------------------------------------
# Validation: an XML Schema and a RELAX NG schema written for the generated
# documents (every tag in every namespace, mixed content, the optional
# attributes), cached beside the documents.
# ---------------------------------------------------------------------------

XS_NS = "http://www.w3.org/2001/XMLSchema"
RNG_NS = "http://relaxng.org/ns/structure/1.0"
SCHEMA_NAMESPACES = (("", "none"), (NS_A, "a"), (NS_B, "b"), (NS_DEFAULT, "d"))
SCHEMA_VERSION = 2
SCHEMA_ATTRS = ATTRS + ("featured",)  # "featured" only ever appears on unprefixed items


def _xsd_text(namespace, key):
    prefixes = " ".join('xmlns:%s="%s"' % (k, ns) for ns, k in SCHEMA_NAMESPACES if ns)
    target = ' targetNamespace="%s"' % namespace if namespace else ""
    own = key + ":" if namespace else ""
    out = ['<xs:schema xmlns:xs="%s" %s%s elementFormDefault="qualified">' % (XS_NS, prefixes, target)]
    for ns, k in SCHEMA_NAMESPACES:
        if ns != namespace:
            out.append('<xs:import namespace="%s" schemaLocation="bench-%s.xsd"/>' % (ns, k)
                       if ns else '<xs:import schemaLocation="bench-%s.xsd"/>' % k)
    out.append('<xs:complexType name="T" mixed="true"><xs:choice minOccurs="0" maxOccurs="unbounded">')
    for ns, k in SCHEMA_NAMESPACES:
        for tag in TAGS:
            out.append('<xs:element ref="%s%s"/>' % (k + ":" if ns else "", tag))
    out.append("</xs:choice>")
    for name in SCHEMA_ATTRS:
        out.append('<xs:attribute name="%s" form="unqualified" type="xs:string"/>' % name)
    out.append('<xs:attribute ref="a:lang"/></xs:complexType>')
    for tag in TAGS:
        out.append('<xs:element name="%s" type="%sT"/>' % (tag, own))
    if not namespace:
        out.append('<xs:element name="root" type="T"/>')
    if namespace == NS_A:
        out.append('<xs:attribute name="lang" type="xs:string"/>')
    out.append("</xs:schema>\n")
    return "".join(out)


def _rng_text():
    names = "".join('<name ns="%s">%s</name>' % (ns, tag) for ns, _ in SCHEMA_NAMESPACES for tag in TAGS)
    attrs = "".join('<optional><attribute name="%s"/></optional>' % name for name in SCHEMA_ATTRS)
    return ('<grammar xmlns="%s">'
            '<start><element name="root"><ref name="content"/></element></start>'
            '<define name="content"><mixed><zeroOrMore><ref name="item"/></zeroOrMore></mixed></define>'
            '<define name="item"><element><choice>%s</choice>%s'
            '<optional><attribute><name ns="%s">lang</name></attribute></optional>'
            '<ref name="content"/></element></define></grammar>\n' % (RNG_NS, names, attrs, NS_A))


def schema_path(kind):
    """Path of the cached XML Schema ("xsd") or RELAX NG schema ("rng") of the documents."""
    os.makedirs(CACHE_DIR, exist_ok=True)
    files = {"bench-%s.xsd" % k: _xsd_text(ns, k) for ns, k in SCHEMA_NAMESPACES}
    files["bench.rng"] = _rng_text()
    stamp = os.path.join(CACHE_DIR, "schemas-v%d-g%d" % (SCHEMA_VERSION, GENERATOR_VERSION))
    if not os.path.exists(stamp):
        for name, text in files.items():
            with open(os.path.join(CACHE_DIR, name), "w", encoding="utf-8") as f:
                f.write(text)
        open(stamp, "w").close()
    return os.path.join(CACHE_DIR, "bench-none.xsd" if kind == "xsd" else "bench.rng")


def _validate(kind):
    def krux(ctx, mod):
        make = (lambda path: mod.XMLSchema(file=path)) if kind == "xsd" else (lambda path: mod.RelaxNG(file=path))
        probe(lambda: make(schema_path(kind)))
        validator = make(schema_path(kind))
        doc = mod.fromstring(ctx.large).getroottree()

        def validate():
            if not validator(doc):
                raise RuntimeError("document does not validate: %s" % validator.error_log.last_error)
        return validate

    return krux


operation("validate-xsd", "XML Schema (large)",
          libxml2=lambda c: ("validate-xsd", c.large_path, 0, ["--schema", schema_path("xsd")]),
          krux=_validate("xsd"))
operation("validate-rng", "RELAX NG (large)",
          libxml2=lambda c: ("validate-rng", c.large_path, 0, ["--schema", schema_path("rng")]),
          krux=_validate("rng"))
# ---- XPath ----

FEATURED = "//item[@featured='yes']/name"


def _xpath(which, expression, compiled=False, etree_path=None, etree_count=False):
    """root.xpath(expression), or a compiled XPath(expression) called on the root, on a parsed document;
    etree runs etree_path with findall (its len() for counts) for comparison."""
    def krux(ctx, mod):
        probe(lambda: mod.XPath("count(*)")(mod.fromstring(PROBE_XML)))
        root = mod.fromstring(getattr(ctx, which))
        if compiled:
            query = mod.XPath(expression)
            return lambda: query(root)
        return lambda: root.xpath(expression)

    def etree(ctx, mod):
        root = mod.fromstring(getattr(ctx, which))
        if etree_count:
            return lambda: len(root.findall(etree_path))
        return lambda: root.findall(etree_path)

    return (etree if etree_path else None), krux


def _findall(which, path):
    def etree(ctx, mod):
        root = mod.fromstring(getattr(ctx, which))
        return lambda: root.findall(path)

    def krux(ctx, mod):
        probe(lambda: mod.fromstring(PROBE_XML).findall(".//child"))
        return etree(ctx, mod)

    return etree, krux


etree, krux = _xpath("large", FEATURED, etree_path=".//item[@featured='yes']/name")
operation("xpath-featured", "xpath featured (large)",
          libxml2=lambda c: ("xpath-featured", c.large_path, 0), etree=etree, krux=krux)
etree, krux = _xpath("large", "count(//mail)", etree_path=".//mail", etree_count=True)
operation("xpath-count", "xpath count(mail)",
          libxml2=lambda c: ("xpath-count", c.large_path, 0), etree=etree, krux=krux)
etree, krux = _xpath("small", FEATURED, compiled=True, etree_path=".//item[@featured='yes']/name")
operation("xpath-compiled-small", "XPath() call (small)", number=10000,
          libxml2=lambda c: ("xpath-compiled", c.small_path, 0), etree=etree, krux=krux)
etree, krux = _findall("large", ".//item")
operation("findall-item", "findall .//item", etree=etree, krux=krux)
etree, krux = _xpath("large", ".//item")
operation("xpath-item", "xpath .//item",
          libxml2=lambda c: ("xpath-items", c.large_path, 0), krux=krux)

# A real page from the machine's documentation (nodejs ships a 190 KB one; libxslt1-dev, which the set-up
# installs, a 140 KB one), and a second version with words changed, deleted and added every few dozen words.
HTMLDIFF_PAGES = ["/usr/share/doc/nodejs/api/tls.html", "/usr/share/doc/libxslt1-dev/html/xslt.html"]


def _htmldiff_krux(ctx, mod):
    import random
    import re
    from krux.html.diff import htmldiff
    page = next((p for p in HTMLDIFF_PAGES if os.path.exists(p)), None)
    if page is None:
        raise Unavailable("no documentation page found: " + ", ".join(HTMLDIFF_PAGES))
    with open(page, encoding="utf-8", errors="replace") as f:
        old = f.read()
    rng = random.Random(7)
    pieces = re.split(r"(>[^<]+<)", old)
    for i, piece in enumerate(pieces):
        if piece.startswith(">") and rng.random() < 0.2:
            words = piece[1:-1].split(" ")
            j = rng.randrange(len(words))
            words[j] = rng.choice(["changed", "", words[j] + " added"])
            pieces[i] = ">" + " ".join(words) + "<"
    new = "".join(pieces)
    return lambda: htmldiff(old, new)


etree, krux = _tostring_threads(4)
operation("tostring-threads", "tostring x4 threads",
          etree=etree, krux=krux, threads=4)
operation("htmldiff", "htmldiff 2 versions of a page", krux=_htmldiff_krux)
# Proxies dropped one by one: each drop decides whether a detached tree can go, in constant time.
def _detached_drop_etree(ctx, mod):
    n = ctx.create_n
    Element, SubElement = mod.Element, mod.SubElement

    def drop():
        root = Element("root")
        top = SubElement(root, "top")
        for _ in range(n):
            SubElement(top, "c").tail = "t"
        kids = list(top)
        root.remove(top)
        del top
        for i in range(n):  # document order
            kids[i] = None
    return drop


def _move_etree(ctx, mod):
    """Subtrees of ten elements with attributes cut out of one tree and appended to another, then back: what
    every move re-homes (namespaces, entity references, proxies) is walked for each of their elements."""
    Element, SubElement = mod.Element, mod.SubElement
    one, other = Element("one"), Element("other")
    tops = []
    for _ in range(ctx.create_n // 11):
        top = SubElement(one, "top", a="1")
        for _ in range(10):
            SubElement(top, "c", k="v", l="w").text = "t"
        tops.append(top)

    def move():
        for source, target in ((one, other), (other, one)):
            for top in tops:
                source.remove(top)
                target.append(top)
    return move


def _deep_chain_etree(ctx, mod):
    n = ctx.create_n
    Element, SubElement = mod.Element, mod.SubElement

    def build():
        element = Element("root")
        for _ in range(n):
            element = SubElement(element, "x")
    return build


def _deep_iter_etree(ctx, mod):
    root = element = mod.Element("root")
    for _ in range(ctx.create_n):
        element = mod.SubElement(element, "x")
    del element

    def walk():
        for _ in root.iter():
            pass
    return walk


def _krux_probed(etree_impl):
    def krux(ctx, mod):
        probe(lambda: mod.SubElement(mod.Element("root"), "x").getparent().remove)
        return etree_impl(ctx, mod)
    return krux


operation("detached-drop", "detach+drop {n}",
          libxml2=lambda c: ("detached-drop", None, c.create_n),
          etree=_detached_drop_etree, krux=_krux_probed(_detached_drop_etree))
operation("move", "move {n} there and back",
          etree=_move_etree, krux=_krux_probed(_move_etree))
# Moves with namespaces (20 000 there and back): subtrees of three elements, each with an attribute, between two
# trees whose roots declare namespaces, so that every move looks up (and where needed makes) the declarations
# its elements use in their new place.
NS_MOVES = 20_000
NS_MOVE_LAYOUTS = {
    # (source root, target root, the moved elements' tag)
    "prefix-into-default": ('<one xmlns:p="urn:p"/>', '<other xmlns="urn:d"/>', "{urn:p}top"),
    "default-into-default": ('<one xmlns="urn:a"/>', '<other xmlns="urn:b"/>', "{urn:a}top"),
    "prefix-into-prefix": ('<one xmlns:p="urn:p"/>', '<other xmlns:p="urn:p"/>', "{urn:p}top"),
}


def _ns_move(layout):
    source_text, target_text, tag = NS_MOVE_LAYOUTS[layout]

    def make(ctx, mod):
        one, other = mod.fromstring(source_text), mod.fromstring(target_text)
        child = tag.replace("top", "c")
        tops = []
        for _ in range(NS_MOVES // 2):
            top = mod.SubElement(one, tag, a="1")
            for _ in range(2):
                mod.SubElement(top, child, k="v").text = "t"
            tops.append(top)

        def move():
            for source, target in ((one, other), (other, one)):
                for top in tops:
                    source.remove(top)
                    target.append(top)
        return move
    return make


def _clear_krux(ctx, mod):
    """clear() of a root whose children no proxy holds, in a tree whose root declares a namespace: each child is
    cut out and freed (its subtree walked for proxies where a declaration above it could be needed)."""
    text = ('<r xmlns:p="urn:p">' + '<p:a k="v"><p:b>t</p:b>u</p:a>' * (ctx.create_n // 5) + '</r>').encode()
    fromstring = mod.fromstring

    def clear():
        fromstring(text).clear()
    return clear


for _layout in NS_MOVE_LAYOUTS:
    operation("move-ns-" + _layout, "move %d there and back, %s" % (NS_MOVES, _layout.replace("-", " ")),
              etree=_ns_move(_layout), krux=_krux_probed(_ns_move(_layout)))
operation("clear", "fromstring + clear() of {n}/5 children", etree=_clear_krux, krux=_clear_krux)
operation("deep-chain", "deep chain {n}",
          libxml2=lambda c: ("deep-chain", None, c.create_n),
          etree=_deep_chain_etree, krux=_krux_probed(_deep_chain_etree))
operation("deep-iter", "deep iter {n}",
          libxml2=lambda c: ("deep-iter", None, c.create_n),
          etree=_deep_iter_etree, krux=_krux_probed(_deep_iter_etree))


def _ids_document(n):
    """n elements, each with an xml:id and a child: a document whose ID table holds n records."""
    return ("<r>" + "".join('<e xml:id="i%d" a="v"><f/></e>' % i for i in range(n)) + "</r>").encode()


def _id_records_krux(ctx, mod):
    """Parse and free element by element: every record goes with its attribute."""
    probe(lambda: mod.fromstring(_ids_document(2)).clear())
    data = _ids_document(ctx.create_n // 10)

    def run():
        mod.fromstring(data).clear()
    return run


def _id_lookups_krux(ctx, mod):
    """One XPath id() of every hundredth ID."""
    n = ctx.create_n // 10
    probe(lambda: mod.fromstring(_ids_document(2)).xpath("id('i1')"))
    tree = mod.fromstring(_ids_document(n)).getroottree()
    query = "count(id('%s'))" % " ".join("i%d" % i for i in range(0, n, 100))
    return lambda: tree.xpath(query)


operation("id-records", "parse+clear {n}/10 xml:ids", krux=_id_records_krux)
operation("id-lookups", "id() of {n}/1000 of {n}/10 xml:ids", krux=_id_lookups_krux)


NOTHING_READ_XSLT = (b"<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                     b"<xsl:template match='/'><out/></xsl:template></xsl:stylesheet>")


def _xslt_reads_nothing_krux(ctx, mod):
    """A transform that reads nothing of its input: what a call costs per element of the source."""
    probe(lambda: mod.XSLT(mod.fromstring(NOTHING_READ_XSLT))(mod.fromstring(PROBE_XML)))
    transform = mod.XSLT(mod.fromstring(NOTHING_READ_XSLT))
    tree = mod.fromstring(_ids_document(ctx.create_n)).getroottree()
    return lambda: transform(tree)


operation("xslt-reads-nothing", "XSLT reading nothing of {n}", krux=_xslt_reads_nothing_krux)


def _deep_walk_krux(walk):
    def krux(ctx, mod):
        probe(lambda: list(mod.iterwalk(mod.fromstring(PROBE_XML))))
        root = element = mod.Element("root")
        for _ in range(ctx.create_n):
            element = mod.SubElement(element, "x")
            element.text = "t"
        del element
        return lambda: walk(mod, root)
    return krux


def _deep_iterwalk(mod, root):
    for _ in mod.iterwalk(root, events=("start", "end")):
        pass


def _deep_itertext(mod, root):
    for _ in root.itertext():
        pass


operation("deep-iterwalk", "deep iterwalk {n}", krux=_deep_walk_krux(_deep_iterwalk))
operation("deep-itertext", "deep itertext {n}", krux=_deep_walk_krux(_deep_itertext))
del etree, krux


# Data binding: root.item[i].name in krux.rovevarir against root[i].find("name") in krux.arbo, over a document
# of 100 000 items. Indexing walks the siblings from the first one in both, so the index rows take every 100th
# item; the iteration rows visit every item.
ITEMS_N = 100_000
ITEMS_STEP = 100


def _items_document():
    return ("<root>" + "".join("<item><name>n%d</name><value>%d</value></item>" % (i, i)
                               for i in range(ITEMS_N)) + "</root>").encode()


def _rovevarir():
    try:
        from krux import rovevarir
    except Exception as e:
        raise Unavailable("krux.rovevarir not importable (%s: %s)" % (type(e).__name__, e))
    return rovevarir


def _items_index_find(ctx, mod):
    root = mod.fromstring(_items_document())

    def access():
        for i in range(0, ITEMS_N, ITEMS_STEP):
            root[i].find("name")
    return access


def _items_index_rovevarir(ctx, mod):
    root = _rovevarir().fromstring(_items_document())

    def access():
        for i in range(0, ITEMS_N, ITEMS_STEP):
            root.item[i].name
    return access


def _items_iter_find(ctx, mod):
    root = mod.fromstring(_items_document())

    def access():
        for item in root:
            item.find("name")
    return access


def _items_iter_rovevarir(ctx, mod):
    root = _rovevarir().fromstring(_items_document())

    def access():
        for item in root.item:
            item.name
    return access


# All children of an element as one list (every call makes 100 000 proxies and drops them): with the built-in
# classes, and with a class lookup that gives every element a Python class, whose proxies a call makes after
# it has taken all the children.
def _children(ctx, mod):
    root = mod.fromstring(_items_document())

    def take():
        root[:]
    return take


def _children_lookup_krux(ctx, mod):
    class Element(mod.ElementBase):
        pass

    parser = mod.XMLParser()
    parser.set_element_class_lookup(mod.ElementDefaultClassLookup(element=Element))
    root = mod.fromstring(_items_document(), parser)

    def take():
        root[:]
    return take


operation("children", "children as a list", etree=_children, krux=_children)
operation("children-lookup", "children, class lookup", krux=_children_lookup_krux)
operation("items-index-find", "item[i].find name", etree=_items_index_find, krux=_items_index_find)
operation("items-index-rv", "rv item[i].name", krux=_items_index_rovevarir)
operation("items-iter-find", "items .find name", etree=_items_iter_find, krux=_items_iter_find)
operation("items-iter-rv", "rv items .name", krux=_items_iter_rovevarir)


# Whole-tree walks of the sibling modules (one depth-first walk each, which an edit a making runs tells): saxify's
# events to a handler that keeps none, and rovevarir's text dump.
def _saxify_items(ctx, mod):
    import xml.sax.handler
    from krux import sax
    root = mod.fromstring(_items_document())
    handler = xml.sax.handler.ContentHandler()
    return lambda: sax.saxify(root, handler)


def _dump_rovevarir(ctx, mod):
    rovevarir = _rovevarir()
    root = rovevarir.fromstring(_items_document())
    return lambda: rovevarir.dump(root)


operation("saxify-items", "saxify items", krux=_saxify_items)
operation("dump-rv", "rv dump items", krux=_dump_rovevarir)

FEED_CHUNK = 64 * 1024


def _iterparse_etree(ctx, mod):
    path = ctx.large_path

    def stream():
        # a streaming user: each element is emptied once it is complete
        for _, element in mod.iterparse(path):
            element.clear()
    return stream


def _iterparse_krux(ctx, mod):
    probe(lambda: list(mod.iterparse(io.BytesIO(PROBE_XML))))
    return _iterparse_etree(ctx, mod)


def _feed_etree(ctx, mod):
    data = ctx.large
    chunks = [data[i:i + FEED_CHUNK] for i in range(0, len(data), FEED_CHUNK)]

    def feed():
        parser = mod.XMLParser()
        for chunk in chunks:
            parser.feed(chunk)
        return parser.close()
    return feed


def _feed_krux(ctx, mod):
    def one():
        parser = mod.XMLParser()
        parser.feed(PROBE_XML)
        parser.close()
    probe(one)
    return _feed_etree(ctx, mod)


operation("iterparse", "iterparse+clear (large)", memory=True,
          etree=_iterparse_etree, krux=_iterparse_krux)
operation("feed-64k", "feed 64 KiB (large)",
          libxml2=lambda c: ("push", c.large_path, 0),
          etree=_feed_etree, krux=_feed_krux)


# Iterating the large tree: every step makes the proxy of one node (and drops the one before), so this is
# the cost of proxy creation. "iter-nslookup" does the same with a namespace class lookup installed that
# gives every element a Python class: compare its krux time with that of "iter".
def _iter_etree(ctx, mod):
    root = mod.fromstring(ctx.large)

    def iterate():
        for _ in root.iter():
            pass
    return iterate


def _iter_krux(ctx, mod):
    probe(lambda: list(mod.fromstring(PROBE_XML).iter()))
    return _iter_etree(ctx, mod)


def _iter_nslookup_krux(ctx, mod):
    probe(lambda: mod.ElementNamespaceClassLookup)

    class Element(mod.ElementBase):
        pass

    lookup = mod.ElementNamespaceClassLookup()
    for uri in (None, NS_A, NS_B, NS_DEFAULT):
        lookup.get_namespace(uri)[None] = Element
    mod.set_element_class_lookup(lookup)
    return _iter_etree(ctx, mod)


operation("iter", "iter (large)",
          libxml2=lambda c: ("walk", c.large_path, 0),
          etree=_iter_etree, krux=_iter_krux)
operation("iter-nslookup", "iter, ns lookup", krux=_iter_nslookup_krux)


# A lazy walk under a class lookup of the user's own (a Python class that runs no code of its own, given by
# ElementDefaultClassLookup): `root.iter()` over the large tree with the cyclic collector on, since a walk that
# kept what it passed would make the collector's passes grow with it; and how much the resident size grows at
# its peak while such a walk runs (the tree is parsed before): it must not grow with the length of the walk.
def _iter_lookup_tree(ctx, mod):
    class Element(mod.ElementBase):
        pass

    parser = mod.XMLParser()
    parser.set_element_class_lookup(mod.ElementDefaultClassLookup(element=Element))
    return mod.fromstring(ctx.large, parser)


def _iter_lookup_krux(ctx, mod):
    probe(lambda: mod.ElementDefaultClassLookup)
    root = _iter_lookup_tree(ctx, mod)

    def iterate():
        for _ in root.iter():
            pass
    return iterate


def _iter_lookup_memory_krux(ctx, mod):
    probe(lambda: mod.ElementDefaultClassLookup)
    root = _iter_lookup_tree(ctx, mod)
    return lambda: sum(1 for _ in root.iter())


operation("iter-lookup", "iter, class lookup", krux=_iter_lookup_krux, gc=True)
operation("iter-lookup-memory", "iter, lookup: peak", krux=_iter_lookup_memory_krux, unit="bytes")


# Writing n elements (<item id="i">some text</item> under one root) to the null device: incrementally
# with xmlfile, or by building the whole tree and serialising it; the standard library's incremental
# writer is xml.sax.saxutils.XMLGenerator (in the "etree" column of "xmlfile"). Peak memory tells
# whether the writer stays flat.
def _xmlgenerator_etree(ctx, mod):
    from xml.sax.saxutils import XMLGenerator
    n = ctx.create_n

    def write():
        with open(os.devnull, "w", encoding="utf-8") as out:
            generator = XMLGenerator(out, "utf-8")
            generator.startDocument()
            generator.startElement("root", {})
            for i in range(n):
                generator.startElement("item", {"id": str(i)})
                generator.characters("some text")
                generator.endElement("item")
            generator.endElement("root")
            generator.endDocument()
    return write


def _xmlfile_krux(ctx, mod):
    probe(lambda: mod.xmlfile)
    n = ctx.create_n

    def write():
        with mod.xmlfile(os.devnull, encoding="utf-8") as xf:
            xf.write_declaration()
            with xf.element("root"):
                for i in range(n):
                    with xf.element("item", id=str(i)):
                        xf.write("some text")
    return write


def _tree_tostring_etree(ctx, mod):
    n = ctx.create_n
    Element, SubElement = mod.Element, mod.SubElement

    def write():
        root = Element("root")
        for i in range(n):
            SubElement(root, "item", id=str(i)).text = "some text"
        with open(os.devnull, "wb") as out:
            out.write(mod.tostring(root, encoding="utf-8"))
    return write


def _c14n_etree(ctx, mod):
    path = ctx.large_path
    return lambda: mod.canonicalize(from_file=path)


def _c14n_krux(ctx, mod):
    probe(lambda: mod.canonicalize("<probe/>"))
    return _c14n_etree(ctx, mod)


operation("xmlfile", "xmlfile {n}", memory=True,
          etree=_xmlgenerator_etree, krux=_xmlfile_krux)
operation("tree-tostring", "tree+tostring {n}", memory=True,
          etree=_tree_tostring_etree, krux=_krux_probed(_tree_tostring_etree))
operation("canonicalize", "canonicalize (large)",
          etree=_c14n_etree, krux=_c14n_krux)


# Small calls in the main thread, where asking for the thread's stack bounds reads the process's memory map:
# the bounds are asked once per thread, so these cost what they cost in any other thread.
def _c14n_small_krux(ctx, mod):
    root = mod.fromstring(ctx.small)
    probe(lambda: mod.tostring(mod.fromstring(PROBE_XML), method="c14n"))
    return lambda: mod.tostring(root, method="c14n")


SMALL_XSLT = (b"<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
              b"<xsl:template match='/'><out><xsl:value-of select='count(//*)'/></out></xsl:template>"
              b"</xsl:stylesheet>")


def _xslt_small_krux(ctx, mod):
    probe(lambda: mod.XSLT(mod.fromstring(SMALL_XSLT)))
    transform = mod.XSLT(mod.fromstring(SMALL_XSLT))
    doc = mod.fromstring(PROBE_XML).getroottree()
    return lambda: transform(doc)


operation("c14n-small-main", "C14N small (main)", number=2000, krux=_c14n_small_krux)
operation("xslt-small-main", "XSLT tiny (main)", number=2000, krux=_xslt_small_krux)


# ---- XSLT, against xsltproc ----
#
# The "libxml2" column of these rows is libxslt's own command line, xsltproc, on the same files: the times it
# reports with --timing for applying the stylesheet and saving the result (parsing is left out on both sides).

XSLT_BENCH_VERSION = 1
DOCBOOK_XSL = "/usr/share/xml/docbook/stylesheet/docbook-xsl/html/docbook.xsl"
FEW_TEMPLATES_XSL = """<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:template match="/"><summary><xsl:apply-templates select="*"/></summary></xsl:template>
<xsl:template match="*"><xsl:copy><xsl:copy-of select="@id"/><xsl:apply-templates select="*"/></xsl:copy></xsl:template>
<xsl:template match="item[@featured='yes']"><featured><xsl:value-of select="name"/></featured></xsl:template>
<xsl:template match="text()"/>
</xsl:stylesheet>
"""


def _docbook_article(sections):
    """A DocBook 4.5 article of the given number of sections, the same on every run."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE article PUBLIC "-//OASIS//DTD DocBook XML V4.5//EN"'
           ' "http://www.oasis-open.org/docbook/xml/4.5/docbookx.dtd">\n<article id="bench"><title>Benchmark</title>\n']
    for i in range(sections):
        out.append('<section id="s%d"><title>Section %d</title>\n' % (i, i))
        out.append('<para>Paragraph %d with <emphasis>emphasis</emphasis>, <literal>code</literal> and a '
                   '<link linkend="s%d">link</link> to the next section, caf\u00e9.</para>\n' % (i, (i + 1) % sections))
        out.append('<itemizedlist><listitem><para>one</para></listitem><listitem><para>two</para></listitem>'
                   '</itemizedlist>\n<programlisting>result = transform(doc)  # %d</programlisting>\n' % i)
        out.append('<table><title>Table %d</title><tgroup cols="2"><tbody><row><entry>a</entry><entry>%d</entry>'
                   '</row></tbody></tgroup></table></section>\n' % (i, i))
    out.append("</article>\n")
    return "".join(out)


def xslt_files(name):
    """(stylesheet, document) paths of an XSLT row, made on first use."""
    os.makedirs(CACHE_DIR, exist_ok=True)
    if name == "docbook":
        path = os.path.join(CACHE_DIR, "docbook-article-v%d.xml" % XSLT_BENCH_VERSION)
        if not os.path.exists(path):
            with open(path, "w", encoding="utf-8") as f:
                f.write(_docbook_article(60))
        return DOCBOOK_XSL, path
    path = os.path.join(CACHE_DIR, "few-templates-v%d.xsl" % XSLT_BENCH_VERSION)
    if not os.path.exists(path):
        with open(path, "w", encoding="utf-8") as f:
            f.write(FEW_TEMPLATES_XSL)
    return path, None


def _xsltproc_timing(style, source, repeat, many):
    """Seconds per call of applying and saving, as xsltproc --timing reports them: the best of repeat runs
    (with many, each run applies the stylesheet 20 times)."""
    xsltproc = shutil.which("xsltproc")
    if not xsltproc:
        raise RuntimeError("xsltproc is not installed")
    best = math.inf
    for _ in range(repeat):
        proc = subprocess.run([xsltproc, "--timing"] + (["--repeat"] if many else []) + [style, source],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            raise RuntimeError(proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else "xsltproc failed")
        apply = save = None
        for line in proc.stderr.splitlines():
            words = line.split()
            if line.startswith("Applying stylesheet") and "took" in words:
                times = int(words[2]) if words[3] == "times" else 1
                apply = float(words[words.index("took") + 1]) / 1000 / times
            elif line.startswith("Saving result took"):
                save = float(line.split("took")[1].split()[0]) / 1000
        if apply is None or save is None:
            raise RuntimeError("no timing in xsltproc's output")
        best = min(best, apply + save)
    return best


def _xslt_krux(name):
    def krux(ctx, mod):
        style_path, source = xslt_files(name)
        if name == "docbook" and not os.path.exists(DOCBOOK_XSL):
            raise Unavailable("docbook-xsl is not installed")
        # DocBook XSL's included files read entity files of their own, which a parser resolves only when
        # asked to
        style_parser = mod.XMLParser(resolve_entities=True) if name == "docbook" else None
        transform = mod.XSLT(mod.parse(style_path, style_parser))
        if source is None:
            doc = mod.fromstring(ctx.large).getroottree()
        else:
            doc = mod.parse(source, mod.XMLParser(attribute_defaults=True))
        return lambda: bytes(transform(doc))
    return krux


def _xslt_reference(name):
    def reference(ctx):
        style, source = xslt_files(name)
        return lambda repeat: _xsltproc_timing(style, source or ctx.large_path, repeat, source is not None)
    return reference


operation("xslt-docbook", "XSLT DocBook->HTML", libxml2=_xslt_reference("docbook"), krux=_xslt_krux("docbook"))
operation("xslt-large", "XSLT few templates", libxml2=_xslt_reference("large"), krux=_xslt_krux("large"))


# One XSLT object of DocBook XSL called by `threads` worker threads at once, each on a copy of the article of its
# own (a transform holds its input alone), against each thread calling a copy of its own (copy.copy): the wall time
# of a round of XSLT_THREAD_CALLS calls split between the threads, after a first round that is not timed (where
# the shared object compiles a stylesheet for each thread that finds the others running); the two rows should
# take about as long. The memory row is what one more thread calling the shared object beside another adds.
XSLT_THREAD_CALLS = 16


def _docbook_transform(mod):
    if not os.path.exists(DOCBOOK_XSL):
        raise Unavailable("docbook-xsl is not installed")
    probe(lambda: mod.XSLT(mod.fromstring(SMALL_XSLT)))
    return mod.XSLT(mod.parse(DOCBOOK_XSL, mod.XMLParser(resolve_entities=True)))


def _xslt_threads(threads, copies):
    import copy
    import threading

    def krux(ctx, mod):
        transform = _docbook_transform(mod)
        transforms = [copy.copy(transform) for _ in range(threads)] if copies else [transform] * threads
        source = xslt_files("docbook")[1]
        docs = [mod.parse(source, mod.XMLParser(attribute_defaults=True)) for _ in range(threads)]
        start = threading.Barrier(threads + 1)
        done = threading.Barrier(threads + 1)

        def worker(own, doc):
            while True:
                start.wait()
                for _ in range(XSLT_THREAD_CALLS // threads):
                    bytes(own(doc))
                done.wait()

        for own, doc in zip(transforms, docs):
            threading.Thread(target=worker, args=(own, doc), daemon=True).start()

        def round_():
            start.wait()
            done.wait()
        round_()  # untimed
        return round_

    return krux


def _xslt_thread_memory_krux(ctx, mod):
    """What a thread calling the shared object while another thread's call runs adds: the stylesheet compiled
    for it (DocBook XSL, imported by a stylesheet whose root template holds the first call until the second is
    done)."""
    import threading
    if not os.path.exists(DOCBOOK_XSL):
        raise Unavailable("docbook-xsl is not installed")
    probe(lambda: mod.XSLT(mod.fromstring(SMALL_XSLT)))
    inside, go, first = threading.Event(), threading.Event(), []

    def hold(context):
        if threading.current_thread() is not threading.main_thread():
            inside.set()
            go.wait()
        return ""
    style = mod.fromstring(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:f="urn:bench" '
        'exclude-result-prefixes="f"><xsl:import href="file://%s"/><xsl:template match="/"><xsl:value-of '
        'select="f:hold()"/><xsl:apply-imports/></xsl:template></xsl:stylesheet>' % DOCBOOK_XSL,
        mod.XMLParser(resolve_entities=True))
    transform = mod.XSLT(style, extensions={("urn:bench", "hold"): hold})
    docs = [mod.fromstring("<article><title>t</title><para>p</para></article>") for _ in range(2)]
    bytes(transform(docs[0]))  # (in the main thread: the first compilation's stylesheet, run once)

    def one_more():
        # (a document apiece: a transform holds its input alone)
        thread = threading.Thread(target=lambda: first.append(transform(docs[0])))
        thread.start()
        inside.wait()
        bytes(transform(docs[1]))  # compiles a stylesheet for this thread
        go.set()
        thread.join()
        return transform
    return one_more


operation("xslt-threads-shared-8", "XSLT DocBook x8 threads, one object", krux=_xslt_threads(8, False), threads=8)
operation("xslt-threads-copies-8", "XSLT DocBook x8 threads, 8 copies", krux=_xslt_threads(8, True), threads=8)
operation("xslt-threads-memory", "XSLT DocBook: one more thread", krux=_xslt_thread_memory_krux, unit="bytes")


# Queries and iteration on the auction document: the path engine's common paths, and iteration in a tree
# whose proxies are all new ("1st pass": the tree is parsed afresh, untimed, before each loop) or were all
# made and dropped once before ("2nd pass").
def _on_auction(body):
    def etree(ctx, mod):
        root = mod.fromstring(ctx.auction)
        return lambda: body(root)

    def krux(ctx, mod):
        probe(lambda: body(mod.fromstring(PROBE_XML)))
        return etree(ctx, mod)

    return etree, krux


def _walk(root):
    for _ in root.iter():
        pass


def _iter_first(ctx, mod):
    probe(lambda: _walk(mod.fromstring(PROBE_XML)))
    data = ctx.auction
    trees = []

    def walk():
        _walk(trees[0])

    def setup():
        trees.clear()  # the tree of the loop before goes first
        trees.append(mod.fromstring(data))
    walk.setup = setup
    return walk


def _iter_second(ctx, mod):
    probe(lambda: _walk(mod.fromstring(PROBE_XML)))
    root = mod.fromstring(ctx.auction)
    _walk(root)
    return lambda: _walk(root)


def _name_texts(root):
    for element in root.iter("name"):
        element.text


etree, krux = _on_auction(lambda root: root.findall(".//item/name"))
operation("findall-item-name", "findall .//item/name", etree=etree, krux=krux)
etree, krux = _on_auction(lambda root: root.findall(".//mail/from"))
operation("findall-mail-from", "findall .//mail/from", etree=etree, krux=krux)
etree, krux = _on_auction(lambda root: root.findall(".//location[.='Germany']"))
operation("findall-text-eq", "findall .//location[.='Germany']", etree=etree, krux=krux)
etree, krux = _on_auction(lambda root: root.findall(".//item[payment='Cash']"))
operation("findall-child-text-eq", "findall .//item[payment='Cash']", etree=etree, krux=krux)
operation("iter-first", "iter 1st pass (auction)",
          libxml2=lambda c: ("walk", c.auction_path, 0), etree=_iter_first, krux=_iter_first)
operation("iter-second", "iter 2nd pass (auction)",
          libxml2=lambda c: ("walk", c.auction_path, 0), etree=_iter_second, krux=_iter_second)
etree, krux = _on_auction(_name_texts)
operation("iter-name-text", "iter('name') .text", etree=etree, krux=krux)


# Parallel parses: `threads` worker threads, started once, each parse the 5 MB auction document with a
# parser of its own in every round (and drop the tree); the time is the wall time of one round, after a
# first round that is not timed. Throughput against one thread is printed after the table.
THREAD_COUNTS = (1, 2, 4)


def _parse_threads(threads):
    import threading

    def etree(ctx, mod):
        data = ctx.data(ctx.threads_path)
        start = threading.Barrier(threads + 1)
        done = threading.Barrier(threads + 1)

        def worker():
            while True:
                start.wait()
                mod.fromstring(data, mod.XMLParser())
                done.wait()

        for _ in range(threads):
            threading.Thread(target=worker, daemon=True).start()

        def round_():
            start.wait()
            done.wait()
        round_()  # each thread's first parse, untimed
        return round_

    def krux(ctx, mod):
        probe(lambda: mod.fromstring(PROBE_XML, mod.XMLParser()))
        return etree(ctx, mod)

    return etree, krux


for _n in THREAD_COUNTS:
    etree, krux = _parse_threads(_n)
    operation("parse-threads-%d" % _n, "parse x%d thread%s (5 MB)" % (_n, "s" if _n > 1 else ""),
              libxml2=lambda c, n=_n: ("parse-threads", c.threads_path, n), etree=etree, krux=krux,
              threads=_n)
del _n


SHARED_XPATH_CALLS = 4000  # calls of the shared XPath per round, split evenly between the threads


def _shared_xpath_threads(threads):
    """`threads` threads share one compiled XPath whose extension function evaluates an XPath on a tree of
    its own: SHARED_XPATH_CALLS calls per round, each thread on a document of its own; the wall time of a
    round. The threads take turns at the evaluator's lock: a release should wake only one waiter."""
    import threading

    def krux(ctx, mod):
        tree = mod.fromstring("<t>" + "<x/>" * 200 + "</t>")
        shared = mod.XPath("f()", extensions={(None, "f"): lambda context: tree.xpath("count(//x)")})
        probe(lambda: shared(mod.fromstring(PROBE_XML)))
        docs = [mod.fromstring("<d><i/></d>") for _ in range(threads)]
        start = threading.Barrier(threads + 1)
        done = threading.Barrier(threads + 1)

        def worker(doc):
            while True:
                start.wait()
                for _ in range(SHARED_XPATH_CALLS // threads):
                    shared(doc)
                done.wait()

        for doc in docs:
            threading.Thread(target=worker, args=(doc,), daemon=True).start()

        def round_():
            start.wait()
            done.wait()
        round_()  # untimed
        round_.calls = SHARED_XPATH_CALLS  # for the context switches per call
        return round_

    return krux


for _n in (1, 8):
    operation("shared-xpath-threads-%d" % _n, "shared XPath x%d" % _n,
              krux=_shared_xpath_threads(_n), threads=_n)
del _n


WAIT_LOOP_SECONDS = 2.0  # how long the looping thread of the wait rows goes on


def _longest_wait(setup, loopers=1):
    """The longest wait of one thread's probe beside `loopers` other threads that take the same document again
    and again for WAIT_LOOP_SECONDS: setup(mod) gives (loop(until), probe()); the result is measured once."""
    import threading

    def krux(ctx, mod):
        loop, probe_once = setup(mod)
        probe(probe_once)

        def run():
            until = time.monotonic() + WAIT_LOOP_SECONDS
            loops = [threading.Thread(target=loop, args=(until,), daemon=True) for _ in range(loopers)]
            for looper in loops:
                looper.start()
            longest = 0.0
            while any(looper.is_alive() for looper in loops):
                start = time.monotonic()
                probe_once()
                longest = max(longest, time.monotonic() - start)
                time.sleep(0.001)
            for looper in loops:
                looper.join()
            return longest
        return run
    return krux


def _lends_and_a_reader(mod):
    """A loop of XPath calls on a subelement (a lend each) whose extension function sleeps 0.1 ms; the probe
    reads root[0].tag."""
    root = mod.fromstring("<r><s><x/><y/></s><t/></r>")
    sub = root[0]
    extensions = {(None, "f"): lambda context: (time.sleep(0.0001), 1)[1]}

    def loop(until):
        while time.monotonic() < until:
            mod.ElementTree(sub).xpath("f()", extensions=extensions)
    return loop, lambda: root[0].tag


def _two_lends_and_a_reader(mod):
    """XPath calls on a subelement (a lend each, the document alone) without Python code inside; the probe
    serialises the whole document."""
    root = mod.fromstring("<r><s0/><sub><x/><x/></sub><s2/></r>")
    sub = root[1]

    def loop(until):
        while time.monotonic() < until:
            mod.ElementTree(sub).xpath("count(x)")
    return loop, lambda: mod.tostring(root)


def _two_validations_and_a_reader(mod):
    """Whole-document DTD validations (each reads the document alone); the probe serialises the document."""
    import io
    root = mod.fromstring("<r><s0/><sub><x/><x/></sub><s2/></r>")
    dtd = mod.DTD(io.StringIO("<!ELEMENT r (s0,sub,s2)><!ELEMENT s0 EMPTY><!ELEMENT sub (x*)>"
                              "<!ELEMENT s2 EMPTY><!ELEMENT x EMPTY>"))

    def loop(until):
        while time.monotonic() < until:
            dtd.validate(root)
    return loop, lambda: mod.tostring(root)


def _lookups_and_an_edit(mod):
    """Walks over a tree of 401 elements whose PythonElementClassLookup sleeps (time.sleep(0)) for every new
    proxy; the probe sets an attribute of the root."""
    class Sleeping(mod.PythonElementClassLookup):
        def lookup(self, document, element):
            time.sleep(0)

    parser = mod.XMLParser()
    parser.set_element_class_lookup(Sleeping())
    root = mod.fromstring("<r>" + "<e><f/></e>" * 200 + "</r>", parser)

    def loop(until):
        while time.monotonic() < until:
            for _ in root.iter():
                pass
    return loop, lambda: root.set("a", "1")


# the longest wait must stay under the figure in the label: a few lock holds, not the other thread's loop
operation("wait-beside-lends", "read wait beside lends (under 100 ms)", krux=_longest_wait(_lends_and_a_reader),
          unit="longest", threads=2)
operation("wait-beside-lookups", "edit wait beside lookups (under 100 ms)", krux=_longest_wait(_lookups_and_an_edit),
          unit="longest", threads=2)
operation("wait-beside-two-lends", "read wait beside 2 lend loops (under 100 ms)",
          krux=_longest_wait(_two_lends_and_a_reader, loopers=2), unit="longest", threads=3)
operation("wait-beside-two-validations", "read wait beside 2 validation loops (under 100 ms)",
          krux=_longest_wait(_two_validations_and_a_reader, loopers=2), unit="longest", threads=3)


# A producer thread parses documents while the main thread edits one it made earlier: one name dictionary, the
# producer's, which the parse holds with the GIL released and lets the edits in to.
EDITOR_PARSE_ELEMENTS = 1_250_000  # <a/> each: 5 MB


def _parse_beside_editor(mod, elements, timed_edits=False):
    """One round: a parser and a document made in a thread of their own, then the parse of `elements` small
    elements fed to that parser in another thread, while this thread edits the document's tag in a loop
    (or, without an editor, waits). Returns round(editing) -> (seconds of the parse, longest edit in seconds,
    edits made). round(None, seconds) edits the same way for that long with nothing parsing: (seconds, longest,
    edits)."""
    import threading
    body = "<a/>" * elements + "</r>"

    def round_(editing, seconds=None):
        box = {}

        def make():
            box["parser"] = parser = mod.XMLParser(huge_tree=True)
            parser.feed("<r>")
            box["doc"] = mod.fromstring("<d/>")
        maker = threading.Thread(target=make)
        maker.start()
        maker.join()
        done = threading.Event()

        def parse():
            start = time.perf_counter()
            box["parser"].feed(body)
            # the tree lives until the round ends: freed here, its 1.25 million elements would keep the GIL and
            # the dictionary for the whole free (40 ms on a loaded machine), a wait beside a free, not a parse
            box["root"] = box["parser"].close()
            box["seconds"] = time.perf_counter() - start
            done.set()

        def wait_alone():
            start = time.perf_counter()
            time.sleep(seconds)
            box["seconds"] = time.perf_counter() - start
            done.set()
        parsing = threading.Thread(target=parse if editing is not None else wait_alone)
        parsing.start()
        doc, n, longest = box["doc"], 0, 0.0
        if editing is False:
            done.wait()
        elif timed_edits:
            waits = box["waits"] = []  # edits that waited for the parse (over 50 µs)
            while not done.is_set():
                start = time.perf_counter()
                doc.tag = "e%d" % (n % 5000)
                took = time.perf_counter() - start
                if took > 50e-6:
                    waits.append(took)
                    longest = max(longest, took)
                n += 1
        else:
            while not done.is_set():
                doc.tag = "e%d" % (n % 5000)
                n += 1
        parsing.join()
        round_.waits = box.get("waits", [])
        return box["seconds"], longest, n
    return round_


def _keep_freed_memory():
    """Has glibc keep the memory a freed tree gave back (this row's process only): the next round reuses it
    instead of taking fresh pages from the system, whose faults vary a parse's time several times over from round
    to round on a virtual machine, alone or not."""
    import ctypes
    try:
        libc = ctypes.CDLL(None)
        m_trim_threshold, m_top_pad = -1, -2
        libc.mallopt(m_trim_threshold, 2**31 - 1)
        libc.mallopt(m_top_pad, 256 << 20)
    except (OSError, AttributeError):
        pass  # (another C library: the rounds fault as they do)


def _parse_beside_editor_ratio(elements):
    def make(ctx, mod):
        probe(lambda: mod.fromstring(PROBE_XML))
        _keep_freed_memory()
        round_ = _parse_beside_editor(mod, elements)

        def run(repeat):
            alone, beside = math.inf, math.inf
            for _ in range(repeat):  # alternately, so that a change of the machine's load hits both alike
                alone = min(alone, round_(False)[0])
                beside = min(beside, round_(True)[0])
            return beside / alone
        return run
    return make


def _editor_pace(figure):
    """Both sides of one run of rounds, alternately: the parse alone, the parse beside an editing loop that times
    each edit, and that loop alone for as long as the parse beside it took. Reports `figure` of the run: "ratio"
    (the parse beside the loop against alone, best of each), "share" (the loop's edits per second beside the parse
    against alone, over all rounds) or "longest" (the longest edit beside the parse); the note names all three."""
    def make(ctx, mod):
        probe(lambda: mod.fromstring(PROBE_XML))
        _keep_freed_memory()
        round_ = _parse_beside_editor(mod, EDITOR_PARSE_ELEMENTS, timed_edits=True)

        def run(repeat=3):  # (a "longest" row calls it without --repeat)
            alone, beside, longest, waits = math.inf, math.inf, 0.0, []
            edits_beside = seconds_beside = edits_alone = seconds_alone = 0
            for _ in range(repeat):
                alone = min(alone, round_(False)[0])
                seconds, wait, edits = round_(True)
                beside, longest = min(beside, seconds), max(longest, wait)
                waits += round_.waits
                edits_beside, seconds_beside = edits_beside + edits, seconds_beside + seconds
                seconds, _, edits = round_(None, seconds)
                edits_alone, seconds_alone = edits_alone + edits, seconds_alone + seconds
            figures = {"ratio": beside / alone, "longest": longest,
                       "share": (edits_beside / seconds_beside) / (edits_alone / seconds_alone)}
            waits.sort()
            run.note = ("parse %.2fx its time alone, the editor %.2f of its edits/s alone; %d of %d edits waited"
                        " (over 50 us), median %.2f ms, longest %.1f ms"
                        % (figures["ratio"], figures["share"], len(waits), edits_beside,
                           waits[len(waits) // 2] * 1e3 if waits else 0.0, longest * 1e3))
            return figures[figure]
        return run
    return make


# the parse beside the editing loop against the same parse alone, best of --repeat each (at most 2x); the
# longest edit beside it stays under the figure in the label
operation("parse-beside-editor", "parse (5 MB small) beside an editor (at most 1.5x)",
          krux=_editor_pace("ratio"), unit="ratio", threads=2)
operation("editor-beside-parse", "editor's edits/s beside a parse (at least 0.25x)",
          krux=_editor_pace("share"), unit="ratio", threads=2)
operation("parse-beside-editor-20", "parse (20 MB small) beside an editor",
          krux=_parse_beside_editor_ratio(4 * EDITOR_PARSE_ELEMENTS), unit="ratio", threads=2)
operation("wait-beside-parse", "edit wait beside a parse (under 20 ms)", krux=_editor_pace("longest"),
          unit="longest", threads=2)


# A producer thread parses documents and hands them over a queue to a consumer thread, which edits each one and
# serialises it: with one parser for all of them, against the same pipeline with a parser per document (each
# parse writes the producer's name dictionary either way, while the consumer edits the documents before).
PIPELINE_DOCUMENTS = 60
PIPELINE_ELEMENTS = 20_000  # <a i="…"/> each: 0.4 MB a document


def _pipeline(ctx, mod):
    import queue
    import threading
    probe(lambda: mod.fromstring(PROBE_XML))
    _keep_freed_memory()
    data = ("<r>" + "".join('<a i="%d"/>' % i for i in range(PIPELINE_ELEMENTS)) + "</r>").encode()

    def wall(one_parser):
        handed = queue.Queue(maxsize=4)

        def produce():
            shared = mod.XMLParser()
            for _ in range(PIPELINE_DOCUMENTS):
                handed.put(mod.fromstring(data, shared if one_parser else mod.XMLParser()))
            handed.put(None)

        def consume():
            while (root := handed.get()) is not None:
                root.tag = "done"
                for i, child in zip(range(200), root):
                    child.set("seen", str(i))
                    child.tag = "b"
                mod.tostring(root)
        start = time.perf_counter()
        threads = [threading.Thread(target=produce), threading.Thread(target=consume)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return time.perf_counter() - start

    def run(repeat):
        one, each = math.inf, math.inf
        for _ in range(repeat):  # alternately, so that a change of the machine's load hits both alike
            one = min(one, wall(True))
            each = min(each, wall(False))
        run.note = "pipeline: %.3f s with one parser, %.3f s with a parser per document" % (one, each)
        return one / each
    return run


operation("pipeline-one-parser", "parse-edit-serialise pipeline, one parser (at most 1.2x)", krux=_pipeline,
          unit="ratio", threads=2)


# The resident memory a parsed tree adds (the input bytes are read before): the peak while parsing, so
# the parser's own working memory counts too.
def _tree_memory(ctx, mod):
    data = ctx.large
    return lambda: mod.fromstring(data)


def _tree_memory_krux(ctx, mod):
    probe(lambda: mod.fromstring(PROBE_XML))
    return _tree_memory(ctx, mod)


operation("tree-memory", "tree memory (large)", unit="bytes",
          libxml2=lambda c: ("tree-memory", c.large_path, 0), etree=_tree_memory, krux=_tree_memory_krux)
del etree, krux


# The resident memory 100 000 small parsed documents take while one element of each is kept: with the default
# parser (which collects IDs) and with collect_ids=False, which must cost the same for documents without IDs.
def _kept_small(collect):
    def make(ctx, mod):
        text = b"<r><a/><b/></r>"
        if mod is ET:
            return lambda: [mod.fromstring(text)[0] for _ in range(100_000)]
        parser = mod.XMLParser(collect_ids=collect)
        return lambda: [mod.fromstring(text, parser)[0] for _ in range(100_000)]
    return make


operation("kept-small-ids", "1e5 small docs kept", unit="bytes", etree=_kept_small(True), krux=_kept_small(True))
operation("kept-small-noids", "ditto, no collect_ids", unit="bytes", etree=_kept_small(False),
          krux=_kept_small(False))
# what making them costs: 10^5 parses, each with a document, a dictionary's names and a proxy
operation("kept-small-time", "1e5 small docs made", etree=_kept_small(True), krux=_kept_small(True))


# The resident memory write() adds while it writes the large document (parsed before) with the default
# encoding, into a file object that keeps nothing and into a file: at most one copy of the output. The same
# through a Python codec (cp1252), and in the default encoding with a CDATA section that holds a character ASCII
# lacks at the end, which splits the section (etree, without CDATA sections, writes the character as text).
class _Discarding:
    def write(self, data):
        return len(data)


def _write_peak(to_path, encoding=None, cdata=False):
    def make(ctx, mod):
        root = mod.fromstring(ctx.large)
        if cdata:
            text = "split \u20ac here"
            mod.SubElement(root, "c").text = mod.CDATA(text) if hasattr(mod, "CDATA") else text
        tree = mod.ElementTree(root)
        kwargs = {"encoding": encoding} if encoding else {}
        if not to_path:
            return lambda: tree.write(_Discarding(), **kwargs)
        folder = tempfile.mkdtemp(prefix="krux-write-")
        atexit.register(shutil.rmtree, folder, True)
        return lambda: tree.write(os.path.join(folder, "out.xml"), **kwargs)
    return make


operation("write-peak-object", "write() peak, object", unit="bytes",
          etree=_write_peak(False), krux=_write_peak(False))
operation("write-peak-path", "write() peak, file", unit="bytes",
          etree=_write_peak(True), krux=_write_peak(True))
operation("write-peak-codec-object", "write() peak, cp1252, object", unit="bytes",
          etree=_write_peak(False, "cp1252"), krux=_write_peak(False, "cp1252"))
operation("write-peak-codec-path", "write() peak, cp1252, file", unit="bytes",
          etree=_write_peak(True, "cp1252"), krux=_write_peak(True, "cp1252"))
operation("write-peak-cdata-object", "write() peak, CDATA split, object", unit="bytes",
          etree=_write_peak(False, cdata=True), krux=_write_peak(False, cdata=True))
operation("write-peak-cdata-path", "write() peak, CDATA split, file", unit="bytes",
          etree=_write_peak(True, cdata=True), krux=_write_peak(True, cdata=True))


# ---------------------------------------------------------------------------
# Growth: paths whose cost must grow with the work alone, each at a size n and at 10 n. The ratio of the two
# costs is about 10 where the cost is linear, 100 where it is quadratic (run.py --growth).
# ---------------------------------------------------------------------------

GROWTH = {}


def growth(name, label, n, make):
    """make(mod, n) -> a function of no arguments that does the work once at size n; what make does before
    returning it is not measured. n is the smaller size; keep it such that a quadratic build still finishes
    at 10 n under valgrind."""
    GROWTH[name] = (label, n, make)


def _declarations(n):
    return " ".join('xmlns:p%d="urn:%d"' % (i, i) for i in range(n))


def _growth_tostring(mod, n):
    root = mod.fromstring("<r %s><a/></r>" % _declarations(n))
    return lambda: mod.tostring(root[0])


def _growth_move(mod, n):
    source = mod.fromstring("<r>" + "".join('<p%d:a xmlns:p%d="urn:%d"/>' % (i, i, i) for i in range(n)) + "</r>")
    return lambda: mod.Element("d").append(source)


def _declared_children(mod, n):
    return mod.fromstring("<r %s>%s</r>" % (_declarations(n), "".join("<p%d:c/>" % i for i in range(n))))


def _growth_deepcopy(mod, n):
    import copy
    root = _declared_children(mod, n)
    return lambda: copy.deepcopy(root)


def _growth_deepcopy_attributes(mod, n):
    import copy
    root = mod.fromstring("<r %s>%s</r>" % (_declarations(n), "".join('<c p%d:a="1"/>' % i for i in range(n))))
    return lambda: copy.deepcopy(root)


def _growth_cleanup(mod, n):
    root = _declared_children(mod, n)
    return lambda: mod.cleanup_namespaces(root)


def _growth_entity_appends(mod, n):
    decls = "".join('<!ENTITY e%d "v%d">' % (i, i) for i in range(n))
    body = "".join("<c>&e%d;</c>" % i for i in range(n))
    source = mod.fromstring("<!DOCTYPE s [%s]><s>%s</s>" % (decls, body), mod.XMLParser(resolve_entities=False))
    children = list(source)
    target = mod.fromstring("<t/>")

    def append():
        for child in children:
            target.append(child)
    return append


def _growth_attrib(mod, n):
    element = mod.Element("e", {"a%d" % i: "v" for i in range(n)})
    return lambda: element.attrib.items()


def _growth_extension(mod, n):
    root = mod.fromstring("<r>" + "<x/>" * n + "</r>")
    children = list(root)
    query = mod.XPath("f()", extensions={(None, "f"): lambda context: children})
    return lambda: query(root)


def _nested_declarations(n):
    return ("".join('<p%d:e xmlns:p%d="urn:%d">' % (i, i, i) for i in range(n))
            + "".join("</p%d:e>" % i for i in reversed(range(n))))


def _growth_canonicalize(mod, n):
    text = _nested_declarations(n)
    return lambda: mod.canonicalize(text)


def _growth_xmlfile(mod, n):
    import contextlib

    def write():
        with mod.xmlfile(io.BytesIO()) as xf, contextlib.ExitStack() as stack:
            for i in range(n):
                stack.enter_context(xf.element("{urn:%d}e" % i, nsmap={"p%d" % i: "urn:%d" % i}))
    return write


def _growth_builder(mod, n):
    from krux.builder import E
    strings = ["t"] * n
    return lambda: E.r(*strings)


def _growth_builder_tails(mod, n):
    from krux.builder import E
    children = ["t", E.b()] * n
    return lambda: E.r(*children)


def _growth_saxify(mod, n):
    import xml.sax.handler
    from krux import sax
    root = element = mod.Element("r")
    for _ in range(n):
        element = mod.SubElement(element, "x")
    return lambda: sax.saxify(root, xml.sax.handler.ContentHandler())


def _growth_xinclude(mod, n):
    import atexit
    import tempfile
    folder = tempfile.mkdtemp(prefix="krux-growth-")
    atexit.register(shutil.rmtree, folder, True)
    with open(os.path.join(folder, "small.xml"), "w") as f:
        f.write("<s>small</s>")
    main = os.path.join(folder, "main.xml")
    with open(main, "w") as f:
        f.write('<r xmlns:xi="http://www.w3.org/2001/XInclude">%s</r>' % ('<xi:include href="small.xml"/>' * n))
    tree = mod.parse(main)
    return tree.xinclude


def _growth_xinclude_fallbacks(mod, n):
    # (libxml2 itself looks for the URL among the includes before it at each load: n squared string comparisons)
    root = mod.fromstring('<r xmlns:xi="http://www.w3.org/2001/XInclude">%s</r>' % (
        '<xi:include href="krux-growth-missing.xml"><xi:fallback><f/></xi:fallback></xi:include>' * n))
    return mod.ElementTree(root).xinclude


growth("tostring-declarations", "tostring(r[0]) under n declarations", 3000, _growth_tostring)
growth("move-declarations", "move n siblings, a prefix each", 3000, _growth_move)
growth("deepcopy-declarations", "deepcopy, n declarations, a child in each", 3000, _growth_deepcopy)
growth("deepcopy-attributes", "deepcopy, n declarations, attribute each", 3000, _growth_deepcopy_attributes)
growth("cleanup-declarations", "cleanup_namespaces, n declarations, ditto", 3000, _growth_cleanup)
growth("entity-appends", "append n <c>&eN;</c>, a declaration each", 1000, _growth_entity_appends)
growth("attrib-items", "attrib.items() of n attributes", 3000, _growth_attrib)
growth("extension-nodes", "extension function, n nodes", 3000, _growth_extension)
growth("canonicalize-nested", "canonicalize, n levels, one prefix each", 60, _growth_canonicalize)
growth("xmlfile-nested", "xmlfile, n levels, one prefix each", 200, _growth_xmlfile)
growth("builder-strings", "E.r(*['t'] * n)", 3000, _growth_builder)
growth("builder-tails", "E.r(*['t', b] * n)", 3000, _growth_builder_tails)
growth("saxify-deep", "saxify, n deep", 1000, _growth_saxify)
growth("xinclude-many", "xinclude(), n includes of a small file", 1000, _growth_xinclude)
growth("xinclude-fallbacks", "xinclude(), n missing includes, fallback each", 100, _growth_xinclude_fallbacks)


def measure_growth(args):
    """Child process: the cost of one growth row at one size (instructions, or the best time of --repeat
    runs, each made afresh)."""
    name, n = args.measure_growth[0], int(args.measure_growth[1])
    try:
        mod = import_krux(args.build)
        make = GROWTH[name][2]
        if args.instructions:
            import ctypes
            icount = ctypes.CDLL(ICOUNT_LIBRARY)
            fn = make(mod, n)
            gc.collect()
            gc.disable()
            icount.icount_start()
            fn()
            icount.icount_stop()
            gc.enable()
            result = {"seconds": 0}
        else:
            best = math.inf
            for _ in range(args.repeat):
                fn = make(mod, n)
                gc.collect()
                gc.disable()
                t0 = time.perf_counter()
                fn()
                best = min(best, time.perf_counter() - t0)
                gc.enable()
            result = {"seconds": best}
    except Unavailable as e:
        result = {"unavailable": str(e)}
    except Exception as e:
        result = {"error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(result), flush=True)
    return 0


def run_growth_child(args, build, name, n):
    """The cost of a growth row at size n with the krux in build, or an error text."""
    cmd = [sys.executable, os.path.abspath(__file__), "--measure-growth", name, str(n),
           "--repeat", str(args.repeat)]
    if build:
        cmd += ["--build", build]
    if args.instructions:
        cmd = VALGRIND + cmd + ["--instructions"]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout, preexec_fn=pinned(1))
    except subprocess.TimeoutExpired:
        return "timed out after %d s" % args.timeout
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        stderr = proc.stderr.strip().splitlines()
        return "exit status %d%s" % (proc.returncode, ": " + stderr[-1] if stderr else "")
    result = json.loads(lines[-1])
    if "seconds" not in result:
        return result.get("error") or result.get("unavailable")
    if args.instructions:
        try:
            return collected_instructions(proc.stderr)
        except RuntimeError as e:
            return str(e)
    return result["seconds"]


def report_growth(args, names):
    """The growth table: each row at n and 10 n, with this build and the one beside it."""
    beside = args.beside or []
    builds = [("krux", args.build)] + [("beside" if len(beside) == 1 else "beside%d" % (i + 1), build)
                                       for i, build in enumerate(beside)]
    fmt = fmt_count if args.instructions else fmt_time
    print("growth: %s at n and 10 n, and 10n/n (about 10 when linear, 100 when quadratic)"
          % ("instructions" if args.instructions else "seconds, best of %d," % args.repeat))
    for label, build in builds:
        print("  %-7s %s" % (label, os.path.abspath(build) if build else "krux on sys.path"))
    print()
    head = "%-42s %6s" % ("row", "n")
    for label, _ in builds:
        head += "  %10s %10s %7s" % (label + " n", "10 n", "ratio")
    print(head)
    errors = []
    for name in names:
        label, n, _ = GROWTH[name]
        line = "%-42s %6d" % (label, n)
        for which, build in builds:
            small, large = (run_growth_child(args, build, name, size) for size in (n, 10 * n))
            for value in (small, large):
                if isinstance(value, str):
                    errors.append("%s / %s: %s" % (name, which, value))
            small, large = (None if isinstance(v, str) else v for v in (small, large))
            ratio = "%.1f" % (large / small) if small and large else "n/a"
            line += "  %10s %10s %7s" % (fmt(small), fmt(large), ratio)
        print(line, flush=True)
    if errors:
        print()
        print("errors (shown as n/a above):")
        for error in errors:
            print("  " + error)
    return 0


# ---------------------------------------------------------------------------
# Measuring, in a child process per operation and implementation
# ---------------------------------------------------------------------------
#
# Each Python measurement runs in its own process (run.py --measure IMPL OP),
# so that trees left by one do not weigh on the next, and so that a crash of
# a krux still being written shows up as an error in the table instead of
# ending the run.  The child prints one JSON object as its last line.

def best_time(fn, repeat, number, keep_gc):
    """Best seconds per call over `repeat` loops of `number` calls.

    As with timeit, the cyclic garbage collector is off while timing unless
    keep_gc is set.  A `setup` attribute of fn is called, untimed, before
    each loop.  The result of each call is dropped inside the loop, so
    freeing it is part of the time, as in libxml_ref.
    """
    best = math.inf
    setup = getattr(fn, "setup", None)  # untimed preparation before each loop
    for _ in range(repeat):
        if setup:
            setup()
        gc.collect()
        if not keep_gc:
            gc.disable()
        try:
            t0 = time.perf_counter()
            for _ in range(number):
                fn()
            dt = time.perf_counter() - t0
        finally:
            gc.enable()
        best = min(best, dt / number)
    return best


def resident_kib():
    """Resident size of this process now, in KiB; also restarts the peak count where Linux allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident size (VmHWM)
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def peak_resident_kib():
    """The most this process held since resident_kib(), in KiB (since start where that is unknown)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def import_krux(build_dir):
    """Return krux.arbo, or raise Unavailable."""
    if build_dir:
        sys.path.insert(0, os.path.abspath(build_dir))
    try:
        import krux.arbo
    except Exception as e:  # missing, not built, or built for another Python
        raise Unavailable("not importable (%s: %s)" % (type(e).__name__, e))
    return krux.arbo


def measure(args):
    """Child process: time one implementation of one operation."""
    try:
        if args.measure[0] == "krux":
            mod = import_krux(args.build)
            if args.measure[1] == "import":
                where = os.path.dirname(os.path.abspath(mod.__file__))
                version = getattr(mod, "KRUX_VERSION", None)
                if isinstance(version, tuple):
                    version = ".".join(map(str, version))
                result = {"where": "%s (%s)" % (version, where) if version
                          else where}
                print(json.dumps(result), flush=True)
                return 0
        else:
            mod = ET
        impl, name = args.measure
        op = OPERATIONS[name]
        fn = op.impls[impl](Context(args.quick), mod)
        if op.unit in ("longest", "ratio"):
            result = {"seconds": fn() if op.unit == "longest" else fn(args.repeat)}
            if getattr(fn, "note", None):
                result["note"] = "%s: %s" % (name, fn.note)
            print(json.dumps(result), flush=True)
            return 0
        if op.unit == "bytes":
            # measured once: a second run would reuse what the allocator kept from the first
            gc.collect()
            before = resident_kib()
            made = fn()
            result = {"seconds": (peak_resident_kib() - before) * 1024}
            del made
            print(json.dumps(result), flush=True)
            return 0
        if args.instructions:
            import ctypes
            icount = ctypes.CDLL(ICOUNT_LIBRARY)
            if getattr(fn, "setup", None):
                fn.setup()
            gc.collect()
            if not args.gc:
                gc.disable()
            icount.icount_start()
            for _ in range(op.number):
                fn()
            icount.icount_stop()
            gc.enable()
            print(json.dumps({"seconds": 0}), flush=True)
            return 0
        if op.memory:
            gc.collect()
            before = resident_kib()
        switches = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
        result = {"seconds": best_time(fn, args.repeat, op.number, args.gc)}
        if getattr(fn, "calls", None):
            switches = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - switches
            result["switches"] = switches / (fn.calls * args.repeat * op.number)
        if op.memory:
            result["rss_before"] = before
            result["rss_peak"] = peak_resident_kib()
    except Unavailable as e:
        result = {"unavailable": str(e)}
    except Exception as e:
        result = {"error": "%s: %s" % (type(e).__name__, e)}
    print(json.dumps(result), flush=True)
    return 0


def run_child(args, impl, name):
    """Run measure() in a child process; return its JSON result."""
    cmd = [sys.executable, os.path.abspath(__file__), "--measure", impl, name,
           "--repeat", str(args.repeat)]
    if args.quick:
        cmd.append("--quick")
    if args.gc or (name in OPERATIONS and OPERATIONS[name].gc):
        cmd.append("--gc")
    if args.build:
        cmd += ["--build", args.build]
    counting = args.instructions and name != "import" and OPERATIONS[name].unit == "s"
    if counting:
        cmd = VALGRIND + cmd + ["--instructions"]
    try:
        threads = OPERATIONS[name].threads if name in OPERATIONS else 1
        proc = subprocess.run(cmd, capture_output=True, text=True,
                              timeout=args.timeout, preexec_fn=pinned(threads))
    except subprocess.TimeoutExpired:
        return {"error": "timed out after %d s" % args.timeout}
    lines = proc.stdout.strip().splitlines()
    if proc.returncode == 0 and lines:
        result = json.loads(lines[-1])
        if counting and "seconds" in result:
            try:
                result["seconds"] = collected_instructions(proc.stderr) / OPERATIONS[name].number
            except RuntimeError as e:
                return {"error": str(e)}
        return result
    if proc.returncode < 0:
        try:
            why = "killed by %s" % signal.Signals(-proc.returncode).name
        except ValueError:
            why = "killed by signal %d" % -proc.returncode
    else:
        why = "exit status %d" % proc.returncode
    stderr = proc.stderr.strip().splitlines()
    return {"error": why + (": " + stderr[-1] if stderr else "")}


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def fmt_time(t):
    if t is None:
        return "n/a"
    if t >= 1:
        return "%.2f s" % t
    if t >= 1e-3:
        return "%.1f ms" % (t * 1e3)
    return "%.1f us" % (t * 1e6)


def fmt_count(n):
    if n is None:
        return "n/a"
    if n >= 1e9:
        return "%.2f G" % (n / 1e9)
    if n >= 1e6:
        return "%.1f M" % (n / 1e6)
    return "%.1f k" % (n / 1e3)


def fmt_factor(x):
    return fmt_ratio(x, 1)


def fmt_ratio(a, b):
    if a is None or b is None or b == 0:
        return "n/a"
    return "%.2fx" % (a / b)


def fmt_size(nbytes):
    if nbytes is None:
        return "n/a"
    if nbytes >= 1_000_000:
        return "%.1f MB" % (nbytes / 1e6)
    return "%.1f KB" % (nbytes / 1e3)


COLUMNS = (("operation", 20), ("libxml2", 10), ("etree", 10), ("krux", 10),
           ("krux/libxml2", 12), ("krux/etree", 10), ("etree/libxml2", 13))


def print_row(cells):
    line = [cells[0].ljust(COLUMNS[0][1])]
    line += [cell.rjust(width) for cell, (_, width) in zip(cells[1:], COLUMNS[1:])]
    print("  ".join(line).rstrip(), flush=True)


def main(argv=None):
    default_build = os.path.join(REPO_ROOT, "build",
                                 "py%d%d" % sys.version_info[:2])
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="5 MB document and 100 000 created elements, "
                        "instead of 50 MB and 1 000 000")
    p.add_argument("--only", nargs="+", metavar="NAME", choices=list(OPERATIONS),
                   help="run only these operations: " + ", ".join(OPERATIONS))
    p.add_argument("--repeat", type=int, default=3, metavar="N",
                   help="report the best of N timed loops (default 3)")
    p.add_argument("--build", metavar="DIR",
                   default=default_build if os.path.isdir(default_build) else None,
                   help="directory holding the krux package, put first on "
                        "sys.path (default: build/py%d%d of the repository, "
                        "if it exists)" % sys.version_info[:2])
    p.add_argument("--gc", action="store_true",
                   help="leave Python's cyclic garbage collector on while timing")
    p.add_argument("--instructions", action="store_true",
                   help="count instructions (valgrind's callgrind) instead of timing: "
                        "one call each, slow, best with --quick")
    p.add_argument("--timeout", type=int, default=1800, metavar="S",
                   help="give up on one measurement after S seconds")
    p.add_argument("--cpu", default="auto", metavar="N",
                   help="run every one-thread measurement on CPU N, so that the contenders of a row "
                        "share one CPU: a number, 'none', or 'auto' (the highest-numbered one; default)")
    p.add_argument("--measure", nargs=2, metavar=("IMPL", "OP"),
                   help=argparse.SUPPRESS)
    p.add_argument("--growth", nargs="*", metavar="ROW", choices=list(GROWTH),
                   help="instead of the table: the growth rows (all, or these: %s), each at n and 10 n, and the "
                        "ratio of the two costs" % ", ".join(GROWTH))
    p.add_argument("--beside", metavar="DIR", action="append",
                   help="the same rows with the krux in DIR too (another build, e.g. the commit before; may be "
                        "given more than once): with --growth in columns of their own, in the table on a line "
                        "under each krux row")
    p.add_argument("--measure-growth", nargs=2, metavar=("ROW", "N"), help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.repeat < 1:
        p.error("--repeat must be at least 1")
    if args.measure:
        return measure(args)
    if args.measure_growth:
        return measure_growth(args)
    global PIN_CPU
    try:
        PIN_CPU = choose_cpu(args.cpu)
    except ValueError as e:
        p.error("--cpu: %s" % e)

    if args.growth is not None:
        if args.instructions:
            icount_error = build_icount()
            if icount_error:
                p.error("--instructions " + icount_error)
        return report_growth(args, args.growth or list(GROWTH))
    ctx = Context(args.quick)  # generates the inputs on first use
    binary, ref_error = build_reference()
    if args.instructions:
        icount_error = build_icount()
        if icount_error:
            p.error("--instructions " + icount_error)
    krux_info = run_child(args, "krux", "import")
    krux_ok = "where" in krux_info

    print("Python   %s (%s)" % (platform.python_version(), sys.executable))
    print("libxml2  %s" % (libxml2_version(binary) if binary
                           else "n/a: " + ref_error))
    print("krux     %s" % (krux_info.get("where") or krux_info.get("unavailable")
                           or krux_info.get("error")))
    print("inputs   large %s, small %s, %d elements created"
          % (fmt_size(len(ctx.large)), fmt_size(len(ctx.small)), ctx.create_n))
    if args.instructions:
        print("counting instructions per call (callgrind), one call each, gc %s while counting Python"
              % ("on" if args.gc else "off"))
    else:
        print("timing   best of %d, per call, gc %s while timing Python"
              % (args.repeat, "on" if args.gc else "off"))
    print("cpu      %s" % ("one-thread rows on CPU %d" % PIN_CPU if PIN_CPU is not None else "not pinned"))
    for i, build in enumerate(args.beside or []):
        print("beside%d  %s (krux only, on a line under each row)" % (i + 1, os.path.abspath(build)))
    print()
    print_row([name for name, _ in COLUMNS])
    print_row(["-" * width for _, width in COLUMNS])

    errors = []
    memory = []
    uncounted = []  # rows whose libxml2 column is a program of its own, not counted under --instructions
    all_times = {}  # (operation, implementation) -> measured value
    switches = []  # (row, voluntary context switches per call) of the rows that count them
    notes = []  # what rows measured besides their figure, in the same run
    for name, op in OPERATIONS.items():
        if args.only and name not in args.only:
            continue
        times = dict.fromkeys(IMPLEMENTATIONS)
        for impl in IMPLEMENTATIONS:
            if op.impls[impl] is None:
                continue
            if impl == "libxml2":
                reference = op.impls[impl](ctx)
                if callable(reference):  # a reference program of its own (xsltproc)
                    if args.instructions:
                        # its instructions cannot be switched on around the transformation alone (they would
                        # count start-up and parsing too), and its timing is no count: the cell stays empty
                        uncounted.append(name)
                        continue
                    try:
                        times[impl] = reference(args.repeat)
                    except Exception as e:
                        errors.append("%s / libxml2: %s" % (name, e))
                    continue
                if binary is None:
                    continue
                ref_op, path, n, *extra = reference
                try:
                    times[impl] = run_reference(binary, ref_op, path, n,
                                                args.repeat, op.number, *extra,
                                                instructions=args.instructions, threads=op.threads)
                except Exception as e:
                    errors.append("%s / libxml2: %s" % (name, e))
                continue
            if impl == "krux" and not krux_ok:
                continue
            result = run_child(args, impl, name)
            if "error" in result:
                errors.append("%s / %s: %s" % (name, impl, result["error"]))
            times[impl] = result.get("seconds")
            if "note" in result:
                notes.append(result["note"])
            if "switches" in result:
                switches.append(("x%d thread%s" % (op.threads, "s" if op.threads > 1 else ""), result["switches"]))
            if "rss_peak" in result:
                memory.append("%s / %s: peak %s, %s before the loop"
                              % (name, impl, fmt_size(result["rss_peak"] * 1024),
                                 fmt_size(result["rss_before"] * 1024)))
        for impl, value in times.items():
            all_times[(name, impl)] = value
        fmt = {"bytes": fmt_size, "ratio": fmt_factor, "longest": fmt_time}.get(
            op.unit, fmt_count if args.instructions else fmt_time)
        print_row([op.label.format(n=ctx.create_n),
                   fmt(times["libxml2"]),
                   fmt(times["etree"]),
                   fmt(times["krux"]),
                   fmt_ratio(times["krux"], times["libxml2"]),
                   fmt_ratio(times["krux"], times["etree"]),
                   fmt_ratio(times["etree"], times["libxml2"])])
        for i, build in enumerate(args.beside or []):
            # the same krux measurement with the build beside, in a process of its own; the ratio is this
            # build's against it (below 1.00x: this build is faster, or smaller)
            if op.impls["krux"] is None or not krux_ok:
                continue
            result = run_child(argparse.Namespace(**{**vars(args), "build": build}), "krux", name)
            if "error" in result:
                errors.append("%s / beside%d: %s" % (name, i + 1, result["error"]))
            value = result.get("seconds")
            print_row(["  beside%d" % (i + 1), "", "", fmt(value),
                       "krux/beside %s" % fmt_ratio(times["krux"], value) if value and times["krux"] else "", "", ""])

    speedups = []
    for impl in IMPLEMENTATIONS:
        one = all_times.get(("parse-threads-1", impl))
        if not one:
            continue
        parts = []
        for n in THREAD_COUNTS[1:]:
            t = all_times.get(("parse-threads-%d" % n, impl))
            if t:
                parts.append("x%d threads %.2fx" % (n, n * one / t))
        if parts:
            speedups.append("  %s: %s" % (impl, ", ".join(parts)))
    if speedups:
        print()
        print("parallel parse throughput against one thread:")
        for line in speedups:
            print(line)
    one = all_times.get(("shared-xpath-threads-1", "krux"))
    many = all_times.get(("shared-xpath-threads-8", "krux"))
    if one and many and not args.instructions:
        print()
        print("shared XPath, 8 threads against one: %.2fx the time; voluntary context switches per call: %s"
              % (many / one, ", ".join("%s %.1f" % (label, n) for label, n in switches)))
    if notes:
        print()
        print("measured in the same run:")
        for line in notes:
            print("  " + line)
    if memory:
        print()
        print("memory (resident size of the measuring process: its peak while timing, and before):")
        for line in memory:
            print("  " + line)
    if uncounted:
        print()
        print("not counted (n/a above): the libxml2 column of %s is xsltproc, whose count would include its"
              " start-up and parsing" % ", ".join(uncounted))
    if errors:
        print()
        print("errors (shown as n/a above):")
        for error in errors:
            print("  " + error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
