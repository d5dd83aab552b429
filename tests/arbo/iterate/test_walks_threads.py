"""Lazy walks over a class lookup of the user's beside threads that move elements: another thread's edit comes
into a walk's step between two elements' lookups (or between two steps), and the walk learns of it as it stands
when the change comes, not when that thread asked for the document. Over a lookup that answers None (the
built-in class) and one whose class runs _init() alike, no walk gives an element twice."""
import random
import threading

import pytest

from conftest import JOIN_SECONDS, HeldRead, needs_wait_probe, start_daemon, wait_until_waiting
from krux import arbo

pytestmark = pytest.mark.threads

WALKS = {
    "iter": lambda root: root.iter(),
    "iterdescendants": lambda root: root.iterdescendants(),
    "iterchildren": lambda root: root.iterchildren(),
    "iterwalk": lambda root: (element for _, element in arbo.iterwalk(root, events=("start",))),
}


class Hooked:
    """A class lookup of the user's, Python code that answers None (scheme "none"), or one that runs no Python code
    and gives a class whose _init() runs (scheme "init"); calls hook() once, in the walking thread, at the first
    making after arm() (in the lookup, or in _init())."""

    def __init__(self, scheme):
        self.hook = None
        self.walker = None
        hooked = self

        class Made(arbo.ElementBase):
            def _init(self):
                hooked.fire()

        class Lookup(arbo.PythonElementClassLookup):
            def lookup(self, document, element):
                hooked.fire()
                return None

        self.parser = arbo.XMLParser()
        self.parser.set_element_class_lookup(Lookup() if scheme == "none" else arbo.ElementDefaultClassLookup(Made))

    def arm(self, hook):
        self.walker, self.hook = threading.current_thread(), hook

    def fire(self):
        if self.hook is not None and threading.current_thread() is self.walker:
            hook, self.hook = self.hook, None
            hook()


SOURCE = "<r><a><a1/></a><b><b1/></b><c><c1/></c><d><d1/></d></r>"


def to_end(root, index):
    element = root[index]
    root.append(element)
    return element


def into(root, index, target):
    element = root[index]
    root[target].append(element)
    return element


def to_front(root, index):
    element = root[index]
    root.insert(0, element)
    return element


MAKING_EDITS = pytest.mark.parametrize("taken, edit", [
    # the walk stands on the root (iterwalk: before its first step); the element being made goes to the end
    (1, lambda root: to_end(root, 0)),
    # it goes into a later element
    (1, lambda root: into(root, 0, 3)),
    # the walk is further on: the element being made goes to the end, or a later one goes to the front
    (2, lambda root: to_end(root, 1)),
    (2, lambda root: to_front(root, 2)),
], ids=["made-to-end", "made-into-later", "further-made-to-end", "later-to-front"])


def queued_edit(root, edit):
    """Another thread's edit of root's document, queued behind a third thread's read (one that runs no Python
    code): (the read, the editor thread, what it moved, what it raised)."""
    held = HeldRead(root)
    moved, raised = [], []

    def editing():
        try:
            moved.append(edit(root))
        except RuntimeError as exc:
            raised.append(exc)
    editor = start_daemon(editing)
    wait_until_waiting(editor, "document <r>")  # its edit is queued behind the read
    return held, editor, moved, raised


@needs_wait_probe
@pytest.mark.parametrize("walk", sorted(WALKS))
@MAKING_EDITS
def test_a_walk_learns_of_a_queued_edit_that_comes_into_its_making(walk, taken, edit):
    # another thread asks for the document while a third reads it, so that its edit waits; the walk's next making
    # (an _init() of the class a lookup without Python code chose) lets the reader go, and the edit comes into
    # that making: the walk goes on as after a making's own move
    hooked = Hooked("init")
    root = arbo.XML(SOURCE, hooked.parser)
    it = WALKS[walk](root)
    given = [next(it) for _ in range(taken)]
    held, editor, moved, raised = queued_edit(root, edit)
    fired = []
    hooked.arm(lambda: fired.append(held.release()))
    for element in it:
        given.append(element)
        assert len(given) < 50, "the walk does not end"
    held.release()  # (where no making came, the read ends here: the check below fails)
    editor.join(JOIN_SECONDS)
    assert not editor.is_alive()
    assert not raised, raised
    assert fired and moved, "the edit did not come into a making"
    tags = [element.tag for element in given]
    assert len(set(map(id, given))) == len(given), tags
    # every element that the edit did not move (nor take along) is given
    covered = list(root) if walk == "iterchildren" else list(root.iter())[walk == "iterdescendants":]
    stayed = {element.tag for element in covered
              if element is not moved[0] and moved[0] not in element.iterancestors()}
    assert set(tags) >= stayed, tags


@needs_wait_probe
@pytest.mark.parametrize("walk", sorted(WALKS))
@MAKING_EDITS
def test_a_queued_edit_raises_once_the_walks_class_lookup_runs(walk, taken, edit):
    # the same queued edit, but the walk's next making runs a class lookup's Python code, which pauses the walk's
    # read: the edit is woken and raises at once, naming the lookup, without waiting for it; the walk gives the
    # tree as it was
    hooked = Hooked("none")
    root = arbo.XML(SOURCE, hooked.parser)
    expected = [element.tag for element in WALKS[walk](root)]
    it = WALKS[walk](root)
    given = [next(it) for _ in range(taken)]
    held, editor, moved, raised = queued_edit(root, edit)
    fired = []

    def inside_the_lookup():
        editor.join(JOIN_SECONDS)  # the edit ends while the lookup runs
        fired.append(not editor.is_alive())
    hooked.arm(inside_the_lookup)
    for element in it:
        given.append(element)
        assert len(given) < 50, "the walk does not end"
    held.release()
    editor.join(JOIN_SECONDS)
    assert fired == [True], "the edit waited for the class lookup"
    assert not moved
    assert [str(exc) for exc in raised] == [
        "cannot change document <r> while an element class lookup runs in another thread"]
    assert [element.tag for element in given] == expected


def moving(root, seed, rounds, done):
    """Moves root's children about (within root, into another child and back) for `rounds` edits, or until done."""
    rng = random.Random(seed)
    for _ in range(rounds):
        if done.is_set():
            return
        children = list(root)
        element = rng.choice(children)
        try:
            if rng.random() < 0.5:
                root.insert(rng.randrange(len(children)), element)
            else:
                target = rng.choice(children)
                if target is not element:
                    target.append(element)
                    root.append(element)
        except ValueError:  # (an element moved into one of its own descendants by another mover)
            pass
        except RuntimeError as exc:  # (refused while a walk's class lookup runs: the next round tries again)
            assert "while an element class lookup runs" in str(exc), exc


@pytest.mark.parametrize("scheme", ["none", "init"])
@pytest.mark.parametrize("movers", [2, 4])
def test_walks_beside_threads_moving_elements_give_no_element_twice(scheme, movers):
    hooked = Hooked(scheme)
    root = arbo.XML("<r>%s</r>" % "".join("<c%d><d%d/></c%d>" % (i, i, i) for i in range(8)), hooked.parser)
    done = threading.Event()
    threads = [start_daemon(moving, root, seed, 20000, done) for seed in range(movers)]
    repeats = []
    try:
        for _ in range(300):
            for name in sorted(WALKS):
                given = list(WALKS[name](root))
                if len(set(map(id, given))) != len(given):
                    repeats.append((name, [element.tag for element in given]))
    finally:
        done.set()
        for thread in threads:
            thread.join(JOIN_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "a mover hangs"
    assert not repeats, repeats[:3]
