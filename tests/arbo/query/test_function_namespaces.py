"""The process-wide extension-function registries: FunctionNamespace and its registries as mappings,
decorators and bulk updates."""
import itertools

import pytest

from krux import arbo

_counter = itertools.count()


@pytest.fixture
def registry():
    """A fresh registry of a namespace no other test uses; its prefix is dropped afterwards, since every
    XPath evaluation of the process binds the prefixes of all registries."""
    registry = arbo.FunctionNamespace("urn:test:functions:%d" % next(_counter))
    yield registry
    registry.prefix = None


def func_a(x):
    return x


def func_b(x):
    return x


def test_same_registry_per_namespace():
    uri = "urn:test:functions:shared"
    first = arbo.FunctionNamespace(uri)
    assert arbo.FunctionNamespace(uri.encode()) is first
    assert arbo.FunctionNamespace(ns_uri=uri) is first
    assert type(first).__name__ == "_XPathFunctionNamespaceRegistry"
    assert repr(first) == "FunctionNamespace('urn:test:functions:shared')"


def test_none_and_empty_share_one_registry():
    assert arbo.FunctionNamespace(None) is arbo.FunctionNamespace("")
    # whichever value made it is what the repr shows
    assert repr(arbo.FunctionNamespace(None)) in ("FunctionNamespace(None)", "FunctionNamespace('')")


def test_keys_are_bytes(registry):
    registry["item"] = func_a
    assert list(registry) == [b"item"]
    assert registry.items() == [(b"item", func_a)]
    assert list(registry.iteritems()) == [(b"item", func_a)]
    assert registry["item"] is func_a
    assert registry[b"item"] is func_a


@pytest.mark.parametrize("decorate, key", [
    pytest.param(lambda r: r(func_a), b"func_a", id="by-name"),
    pytest.param(lambda r: r("other")(func_a), b"other", id="explicit-name"),
    pytest.param(lambda r: r(b"raw")(func_a), b"raw", id="bytes-name"),
])
def test_decorator_forms(registry, decorate, key):
    assert decorate(registry) is func_a
    assert registry.items() == [(key, func_a)]


@pytest.mark.parametrize("name, value, exc, message", [
    pytest.param("x", 42, arbo.NamespaceRegistryError, "Registered functions must be callable.", id="not-callable"),
    # callability is checked before the name
    pytest.param(None, 42, arbo.NamespaceRegistryError, "Registered functions must be callable.",
                 id="not-callable-bad-name"),
    pytest.param(None, func_a, ValueError, "extensions must have non empty names", id="none-name"),
    pytest.param("", func_a, ValueError, "extensions must have non empty names", id="empty-name"),
    pytest.param("a\x00b", func_a, ValueError,
                 "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters",
                 id="nul-name"),
])
def test_assignment_errors(registry, name, value, exc, message):
    with pytest.raises(exc) as info:
        registry[name] = value
    assert str(info.value) == message
    assert registry.items() == []


def test_decorator_with_none_name_refused(registry):
    with pytest.raises(ValueError) as info:
        registry(None)(func_a)
    assert str(info.value) == "extensions must have non empty names"


def test_decorator_without_name_attribute(registry):
    with pytest.raises(AttributeError):
        registry(object())


def test_missing_names(registry):
    with pytest.raises(KeyError) as info:
        registry["missing"]
    assert info.value.args == ("Name not registered.",)
    with pytest.raises(KeyError) as info:
        del registry["missing"]
    assert info.value.args == (b"missing",)


def test_delete_and_clear(registry):
    registry["a"] = func_a
    registry["b"] = func_b
    del registry["a"]
    assert list(registry) == [b"b"]
    assert registry.clear() is None
    assert list(registry) == []


def test_update_skips_private_and_non_callables(registry):
    registry.update({"_hidden": func_a, "shown": func_b, "number": 3})
    assert registry.items() == [(b"shown", func_b)]
    registry.update([("pair", func_a)])
    assert dict(registry.items()) == {b"shown": func_b, b"pair": func_a}


@pytest.mark.parametrize("items, exc", [
    pytest.param([("a",)], ValueError, id="short-pair"),
    pytest.param([("a", func_a, 1)], ValueError, id="long-pair"),
    pytest.param([(1, func_a)], TypeError, id="unsliceable-name"),
    pytest.param([(None, func_a)], ValueError, id="none-name"),
])
def test_update_errors(registry, items, exc):
    with pytest.raises(exc):
        registry.update(items)


def test_update_keeps_what_it_stored(registry):
    with pytest.raises(ValueError):
        registry.update([("first", func_a), ("", func_b)])
    assert registry.items() == [(b"first", func_a)]


@pytest.mark.parametrize("value, shown", [
    pytest.param("p", "p", id="text"),
    pytest.param("", "", id="empty-clears"),
    pytest.param(None, "", id="none-clears"),
])
def test_prefix(registry, value, shown):
    assert registry.prefix == ""
    registry.prefix = "old"
    registry.prefix = value
    assert registry.prefix == shown


def test_prefix_delete_and_bad_value(registry):
    registry.prefix = "x"
    del registry.prefix
    assert registry.prefix == ""
    registry.prefix = "y"
    with pytest.raises(TypeError):
        registry.prefix = 5
    assert registry.prefix == "y"


def test_registry_classes_are_not_public():
    assert not hasattr(arbo, "_XPathFunctionNamespaceRegistry")
    assert not hasattr(arbo, "_NamespaceRegistry")
