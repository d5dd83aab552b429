"""What every target works with: the case context, findings, and the exceptions a step may raise."""
import contextlib
import traceback


class Finding(Exception):
    """A check failed: kind is a short label ("reparse", "mismatch", ...), detail says what was seen."""

    def __init__(self, kind, detail):
        super().__init__(f"{kind}: {detail}")
        self.kind = kind
        self.detail = detail


class Ctx:
    """One case: the module under test, the case's own random generator and input, and what the checks
    learnt about the case (facts, read by the known-fault table) and did (trace, shown by `repro -v`)."""

    def __init__(self, k, rng, data, tmpdir, verbose=False):
        self.k = k                  # krux.arbo
        self.rng = rng              # random.Random seeded with the case seed: the only source of choices
        self.data = data            # the case's input bytes
        self.tmpdir = tmpdir        # a directory the worker owns, for file entry points
        self.verbose = verbose
        self.facts = set()          # labels of the case, such as "origin:html" (case_fact)
        self.check_facts = set()    # labels of the running check, such as "encoding:latin-1" (fact)
        self.trace = []             # the operations done so far, newest last
        self.html_encoding = None   # the encoding every HTML parser of an events-html case is given, or None
        self.injected = False       # one of libxml2's allocations fails in this run (the injection mode's second)
        self._reparser = None

    def log(self, text):
        self.trace.append(text)
        if len(self.trace) > 400:
            del self.trace[:200]
        if self.verbose:
            print("  .", text, flush=True)

    def fact(self, *names):
        """Labels what the running check sees; begin_check() forgets them."""
        self.check_facts.update(names)

    def case_fact(self, *names):
        """Labels the whole case (its origin, its parser)."""
        self.facts.update(names)

    def begin_check(self):
        self.check_facts = set()

    def all_facts(self):
        return self.facts | self.check_facts

    def fail(self, kind, detail):
        raise Finding(kind, detail)

    def chance(self, p):
        return self.rng.random() < p

    def choice(self, seq):
        return seq[self.rng.randrange(len(seq))]

    def tolerate(self, *classes):
        """A context manager that swallows the given (expected) exception classes. A UnicodeError is
        only swallowed when listed itself: it is a ValueError, but a tree that cannot be decoded is a fault."""
        return _Tolerate(self, classes)

    @property
    def reparser(self):
        """The strict XML parser that output must satisfy: no entity expansion, no DTD loading."""
        if self._reparser is None:
            self._reparser = self.k.XMLParser(resolve_entities=False, strip_cdata=False, huge_tree=True,
                                              collect_ids=False)
        return self._reparser


class _Tolerate(contextlib.AbstractContextManager):
    def __init__(self, ctx, classes):
        self.ctx = ctx
        self.classes = classes
        self.caught = None

    def __exit__(self, cls, value, tb):
        if cls is None or not issubclass(cls, self.classes):
            return False
        if issubclass(cls, UnicodeError) and not any(issubclass(c, UnicodeError) for c in self.classes):
            return False
        self.caught = value
        self.ctx.log(f"expected {cls.__name__}: {str(value)[:120]}")
        return True


def describe_exception(exc):
    """Type, message and the innermost frames of an exception, for a finding's detail."""
    frames = traceback.format_exception(type(exc), exc, exc.__traceback__)
    return "".join(frames[-6:])
