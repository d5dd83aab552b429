import sys
import traceback

import pytest

kruxtest = pytest.importorskip("_kruxtest")


def _internal_class(name):
    for cls in object.__subclasses__():
        if cls.__module__ == "krux.arbo" and cls.__name__ == name:
            return cls
    raise LookupError(name)


@pytest.fixture
def context():
    import krux.arbo  # noqa: F401  (readies the classes)
    return _internal_class("_ExceptionContext")()


@pytest.fixture
def store():
    import krux.arbo  # noqa: F401
    return _internal_class("_TempStore")()


def _fail_inside_callback():
    raise KeyError("from the callback")


def test_stored_exception_is_reraised_with_callback_traceback(context):
    assert kruxtest.ctx_call(context, _fail_inside_callback) is True
    assert kruxtest.ctx_has_stored(context)
    with pytest.raises(KeyError) as info:
        kruxtest.ctx_raise_if_stored(context)
    frames = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "_fail_inside_callback" in frames
    assert not kruxtest.ctx_has_stored(context)
    assert kruxtest.ctx_raise_if_stored(context) is None


def test_second_store_replaces_the_first(context):
    first, second = ValueError("first"), RuntimeError("second")
    kruxtest.ctx_store_exception(context, first)
    kruxtest.ctx_store_exception(context, second)
    with pytest.raises(RuntimeError) as info:
        kruxtest.ctx_raise_if_stored(context)
    assert info.value is second


def test_stored_class_is_instantiated(context):
    kruxtest.ctx_store_exception(context, LookupError)
    with pytest.raises(LookupError):
        kruxtest.ctx_raise_if_stored(context)


def test_store_raised_without_pending_exception(context):
    kruxtest.ctx_store_raised(context)
    assert kruxtest.ctx_has_stored(context)
    with pytest.raises(TypeError):
        kruxtest.ctx_raise_if_stored(context)
    assert not kruxtest.ctx_has_stored(context)


def test_clear_empties_the_context(context):
    kruxtest.ctx_store_exception(context, ValueError("x"))
    assert kruxtest.ctx_clear(context) == 0
    assert kruxtest.ctx_raise_if_stored(context) is None


def test_exception_from_libxml2_callback_wins(context):
    seen = []

    def on_start(tag):
        seen.append(tag)
        if tag == "b":
            raise ValueError("stop at b")

    with pytest.raises(ValueError, match="stop at b"):
        kruxtest.parse_with_callback(context, b"<a><b/><c/></a>", on_start)
    assert seen == ["a", "b"]
    assert kruxtest.parse_with_callback(context, b"<a><c/></a>", on_start) == 0


def test_traceback_cycle_is_collectable():
    import gc
    import weakref

    class Marker:
        pass

    context = _internal_class("_ExceptionContext")()

    def fail(ctx=context):
        marker = Marker()  # noqa: F841  (kept alive by the traceback's frame)
        holder.append(weakref.ref(marker))
        raise ValueError(ctx)  # the frame refers back to the context: a cycle

    holder = []
    kruxtest.ctx_call(context, fail)
    del context, fail
    gc.collect()
    assert holder[0]() is None


def test_temp_store_keeps_and_clears(store):
    value = object()
    kruxtest.store_add(store, value)
    contents = kruxtest.store_contents(store)
    assert contents == [value]
    kruxtest.store_clear(store)
    assert kruxtest.store_contents(store) is contents and contents == []
    kruxtest.store_clear(store)


def test_temp_store_without_initialiser(store):
    bare = type(store).__new__(type(store))
    with pytest.raises(AttributeError):
        kruxtest.store_add(bare, 1)
    with pytest.raises(TypeError):
        kruxtest.store_clear(bare)
