"""The array of owned references the C code keeps (RefArray in src/core/growable.h), through the test module:
it releases first to last, and what a release hands it meanwhile is released too, never leaked."""
from conftest import build_only_module

kt = build_only_module("_kruxtest")


class Logged:
    """Notes its name in log when released, then runs then()."""

    def __init__(self, log, name, then=None):
        self.log, self.name, self.then = log, name, then

    def __del__(self):
        self.log.append(self.name)
        if self.then:
            self.then()


def test_releases_first_to_last():
    log = []
    assert kt.refarray_release(Logged(log, name) for name in "abc") == 0
    assert log == ["a", "b", "c"]


def test_objects_pushed_by_a_release_are_released_too():
    log = []

    def push_later():
        kt.refarray_push(Logged(log, "later"))

    def push_late():
        kt.refarray_push(Logged(log, "late", push_later))

    hooks = {"b": push_late}
    assert kt.refarray_release(Logged(log, name, hooks.get(name)) for name in "abc") == 0
    assert log == ["a", "b", "c", "late", "later"]
