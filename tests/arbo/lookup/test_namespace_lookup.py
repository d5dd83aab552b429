"""ElementNamespaceClassLookup and its class registries."""
import pytest

from krux import arbo


class Movie(arbo.ElementBase):
    pass


class Default(arbo.ElementBase):
    pass


class Other(arbo.ElementBase):
    pass


def parse(xml, lookup):
    parser = arbo.XMLParser()
    parser.set_element_class_lookup(lookup)
    return arbo.fromstring(xml, parser)


@pytest.fixture
def lookup():
    return arbo.ElementNamespaceClassLookup()


def test_registry_per_namespace(lookup):
    registry = lookup.get_namespace("urn:movies")
    assert lookup.get_namespace(b"urn:movies") is registry
    assert lookup.get_namespace(ns_uri="urn:movies") is registry
    assert type(registry).__name__ == "_ClassNamespaceRegistry"
    assert repr(registry) == "Namespace('urn:movies')"
    # each lookup has registries of its own
    assert arbo.ElementNamespaceClassLookup().get_namespace("urn:movies") is not registry


@pytest.mark.parametrize("first, shown", [
    pytest.param(None, "Namespace(None)", id="none-first"),
    pytest.param("", "Namespace('')", id="empty-first"),
])
def test_none_and_empty_namespace_share_a_registry(lookup, first, shown):
    registry = lookup.get_namespace(first)
    assert lookup.get_namespace(None) is registry
    assert lookup.get_namespace("") is registry
    assert repr(registry) == shown


def test_keys_are_bytes(lookup):
    registry = lookup.get_namespace("urn:a")
    registry["item"] = Movie
    assert list(registry) == [b"item"]
    assert registry.items() == [(b"item", Movie)]
    assert registry["item"] is Movie and registry[b"item"] is Movie


@pytest.mark.parametrize("decorate, key", [
    pytest.param(lambda r: r(Movie), b"Movie", id="class-name"),
    pytest.param(lambda r: r("film")(Movie), b"film", id="explicit-name"),
    pytest.param(lambda r: r(None)(Movie), None, id="default-class"),
])
def test_decorator_forms(lookup, decorate, key):
    registry = lookup.get_namespace("urn:a")
    assert decorate(registry) is Movie
    assert registry.items() == [(key, Movie)]


@pytest.mark.parametrize("value", [
    pytest.param(Movie(), id="instance"),
    pytest.param(len, id="function"),
    pytest.param(str, id="other-class"),
    pytest.param(arbo._Element, id="plain-element-class"),
])
def test_registry_refuses_non_element_classes(lookup, value):
    registry = lookup.get_namespace("urn:a")
    with pytest.raises(arbo.NamespaceRegistryError) as info:
        registry["x"] = value
    assert str(info.value) == "Registered element classes must be subtypes of ElementBase"


def test_update(lookup):
    registry = lookup.get_namespace("urn:a")
    registry.update({"_private": Movie, "plain": Movie, "number": 3})
    assert registry.items() == [(b"plain", Movie)]
    with pytest.raises(arbo.NamespaceRegistryError):
        registry.update({"function": len})


def test_update_from_class_vars(lookup):
    class Holder:
        movie = Movie
        _hidden = Default

    registry = lookup.get_namespace("urn:a")
    registry.update(vars(Holder))
    assert dict(registry.items()) == {b"movie": Movie}


def test_delete_and_clear(lookup):
    registry = lookup.get_namespace("urn:a")
    registry["a"] = Movie
    registry[None] = Default
    del registry[None]
    assert list(registry) == [b"a"]
    registry.clear()
    assert list(registry) == []
    with pytest.raises(KeyError) as info:
        registry["a"]
    assert info.value.args == ("Name not registered.",)


XML = b'<root xmlns="urn:a"><movie/><other/><x:y xmlns:x="urn:none"/><plain xmlns=""/><!--c--><?p?></root>'


@pytest.mark.parametrize("entries, fallback, expected", [
    pytest.param({"urn:a": {"movie": Movie}}, None,
                 ["_Element", "Movie", "_Element", "_Element", "_Element", "_Comment", "_ProcessingInstruction"],
                 id="name-only"),
    pytest.param({"urn:a": {"movie": Movie, None: Default}}, None,
                 ["Default", "Movie", "Default", "_Element", "_Element", "_Comment", "_ProcessingInstruction"],
                 id="namespace-default"),
    pytest.param({None: {None: Default}}, None,
                 ["_Element", "_Element", "_Element", "_Element", "Default", "_Comment", "_ProcessingInstruction"],
                 id="no-namespace"),
    pytest.param({"urn:a": {"movie": Movie}}, arbo.ElementDefaultClassLookup(element=Other),
                 ["Other", "Movie", "Other", "Other", "Other", "_Comment", "_ProcessingInstruction"],
                 id="fallback"),
])
def test_lookup_by_namespace(lookup, entries, fallback, expected):
    if fallback is not None:
        lookup.set_fallback(fallback)
    for uri, classes in entries.items():
        registry = lookup.get_namespace(uri)
        for name, cls in classes.items():
            registry[name] = cls
    root = parse(XML, lookup)
    assert [type(n).__name__ for n in root.iter()] == expected


def test_registration_takes_effect_for_new_proxies(lookup):
    root = parse(b'<r xmlns="urn:a"><movie/></r>', lookup)
    first = root[0]
    lookup.get_namespace("urn:a")["movie"] = Movie
    assert type(first) is arbo._Element
    del first
    assert type(root[0]) is Movie


def test_uninitialised_lookup_is_not_installed_on_parser():
    class Lazy(arbo.ElementNamespaceClassLookup):
        def __init__(self):
            pass

    lookup = Lazy()
    lookup.get_namespace(None)[None] = Movie
    assert type(parse(b"<r/>", lookup)) is arbo._Element


def test_namespace_lookup_bad_argument(lookup):
    with pytest.raises(TypeError):
        lookup.get_namespace()
    with pytest.raises(TypeError):
        lookup.get_namespace(3)
