import io

import pytest

from krux import arbo


def info_of(data):
    return arbo.parse(io.BytesIO(data)).docinfo


@pytest.mark.parametrize("data, doctype", [
    pytest.param(b'<!DOCTYPE html PUBLIC "-//W3C//DTD X//EN" "sys.dtd"><html/>',
                 '<!DOCTYPE html PUBLIC "-//W3C//DTD X//EN" "sys.dtd">', id="public-system"),
    pytest.param(b"<!DOCTYPE r SYSTEM 'a\"b.dtd'><r/>", "<!DOCTYPE r SYSTEM 'a\"b.dtd'>", id="quote-in-system"),
    pytest.param(b'<!DOCTYPE r SYSTEM "s.dtd"><r/>', '<!DOCTYPE r SYSTEM "s.dtd">', id="system-only"),
    pytest.param(b"<!DOCTYPE r []><r/>", "<!DOCTYPE r>", id="no-ids"),
    pytest.param(b"<r/>", "", id="none"),
])
def test_doctype(data, doctype):
    assert info_of(data).doctype == doctype


def test_root_name_follows_actual_root():
    assert info_of(b"<!DOCTYPE other []><r/>").root_name == "r"


@pytest.mark.parametrize("tree, doctype, root_name", [
    pytest.param(arbo.parse(io.BytesIO(b'<!DOCTYPE x:r [<!ENTITY e "v">]><x:r xmlns:x="u">&e;</x:r>'),
                            arbo.XMLParser(resolve_entities=False)), "<!DOCTYPE x:r>", "r", id="prefixed-root"),
    pytest.param(arbo.HTML(b'<!DOCTYPE html PUBLIC ""><html><body>x</body></html>').getroottree(),
                 '<!DOCTYPE html PUBLIC "">', "html", id="empty-public-id"),
])
def test_doctype_names_the_root_as_written(tree, doctype, root_name):
    assert (tree.docinfo.doctype, tree.docinfo.root_name) == (doctype, root_name)


@pytest.mark.parametrize("data, standalone", [
    pytest.param(b"<r/>", None, id="no-declaration"),
    pytest.param(b'<?xml version="1.0" standalone="yes"?><r/>', True, id="yes"),
    pytest.param(b'<?xml version="1.0" standalone="no"?><r/>', False, id="no"),
    pytest.param(b'<?xml version="1.0"?><r/>', False, id="absent"),
])
def test_standalone(data, standalone):
    assert info_of(data).standalone is standalone


def test_version_and_encoding():
    info = info_of(b'<?xml version="1.0" encoding="ISO-8859-1"?><r/>')
    assert info.xml_version == "1.0"
    assert info.encoding == "ISO-8859-1"


def test_public_id_setter():
    info = info_of(b"<r/>")
    info.public_id = None
    assert info.doctype == "<!DOCTYPE r>"
    info.public_id = "-//X//Y"
    assert info.public_id == "-//X//Y"
    with pytest.raises(ValueError) as error:
        info.public_id = "a\tb<c"
    assert str(error.value) == "Invalid character(s) '\\t' in public_id."
    with pytest.raises(NotImplementedError):
        del info.public_id


def test_system_url_setter():
    info = info_of(b"<r/>")
    info.system_url = "x.dtd"
    assert info.doctype == '<!DOCTYPE r SYSTEM "x.dtd">'
    with pytest.raises(ValueError) as error:
        info.system_url = "a'b\"c"
    assert str(error.value) == "System URL may not contain both single (') and double quotes (\")."


def test_url_roundtrip():
    info = info_of(b"<r/>")
    info.URL = "http://example.com/doc"
    assert info.URL == "http://example.com/doc"
    info.URL = None
    assert info.URL is None
    with pytest.raises(TypeError) as error:
        info.URL = 1
    assert str(error.value) == "Argument must be string or unicode."


def test_clear_removes_internal_subset():
    info = info_of(b"<!DOCTYPE r [<!ELEMENT r EMPTY>]><r/>")
    info.clear()
    assert info.doctype == ""
    assert info.internalDTD is None
    info.clear()


def test_construction_errors():
    with pytest.raises(ValueError) as error:
        arbo.DocInfo(arbo._ElementTree())
    assert str(error.value) == "Input object has no document: krux.arbo._ElementTree"
    with pytest.raises(TypeError) as error:
        arbo.DocInfo(1)
    assert str(error.value) == "Invalid input object: int"


def test_uninitialised_docinfo_fails_safely():
    info = arbo.DocInfo.__new__(arbo.DocInfo)
    with pytest.raises(ValueError):
        info.doctype
    with pytest.raises(ValueError):
        info.URL = "x"


def test_docinfo_of_a_rootless_document():
    comment = arbo.Comment("x")
    info = arbo.DocInfo(comment)
    assert (info.root_name, info.public_id, info.system_url, info.doctype) == (None, None, None, "")
    info.public_id = "-//A//B"
    assert info.doctype == '<!DOCTYPE None PUBLIC "-//A//B" "">'
    with pytest.raises(ValueError) as error:
        arbo.DocInfo(comment)
    assert str(error.value) == "Could not find root node"


@pytest.mark.parametrize("value, error, message", [
    pytest.param(b"-//A//B", TypeError, None, id="bytes"),
    pytest.param("a<>b\tc", ValueError, "Invalid character(s) '<>' in public_id.", id="first-run-only"),
    pytest.param("\u00e9\u00e8x", ValueError, "Invalid character(s) '\u00e9\u00e8' in public_id.", id="non-ascii"),
    pytest.param(1, TypeError, None, id="int"),
])
def test_public_id_refusals_keep_the_old_value(value, error, message):
    info = info_of(b'<!DOCTYPE r PUBLIC "-//OLD//X" "s.dtd"><r/>')
    with pytest.raises(error) as raised:
        info.public_id = value
    if message is not None:
        assert str(raised.value) == message
    assert info.public_id == "-//OLD//X"


@pytest.mark.parametrize("value, doctype", [
    pytest.param(b"x'y.dtd", '<!DOCTYPE r SYSTEM "x\'y.dtd">', id="bytes-with-single-quote"),
    pytest.param('x"y.dtd', "<!DOCTYPE r SYSTEM 'x\"y.dtd'>", id="double-quote"),
    pytest.param(None, "<!DOCTYPE r>", id="none-creates-subset"),
])
def test_system_url_values(value, doctype):
    info = info_of(b"<r/>")
    info.system_url = value
    assert info.doctype == doctype


def clear_system_url(info):
    info.system_url = None


def set_public_id_only(info):
    info.public_id = "-//A//B//EN"


@pytest.mark.parametrize("source, change, doctype", [
    pytest.param(b'<!DOCTYPE r PUBLIC "-//A//B//EN" "r.dtd"><r/>', clear_system_url,
                 '<!DOCTYPE r PUBLIC "-//A//B//EN" "">', id="system-url-cleared"),
    pytest.param(b"<r/>", set_public_id_only, '<!DOCTYPE r PUBLIC "-//A//B//EN" "">', id="public-id-only"),
])
def test_lone_public_id_keeps_xml_doctype_parseable(source, change, doctype):
    tree = arbo.parse(io.BytesIO(source))
    change(tree.docinfo)
    assert tree.docinfo.doctype == doctype
    assert tree.docinfo.system_url is None
    written = arbo.tostring(tree)
    assert written == doctype.encode() + b"\n<r/>"
    again = arbo.parse(io.BytesIO(written)).docinfo
    assert (again.public_id, again.doctype) == ("-//A//B//EN", doctype)


def test_html_public_id_needs_no_system_url():
    doctype = '<!DOCTYPE html PUBLIC "-//W3C//DTD HTML 4.01//EN">'
    tree = arbo.HTML(doctype + "<p>x</p>").getroottree()
    assert tree.docinfo.doctype == doctype
    assert arbo.tostring(tree).startswith(doctype.encode() + b"\n<html>")


@pytest.mark.parametrize("name", ["root_name", "xml_version", "encoding", "standalone", "doctype",
                                  "internalDTD", "externalDTD"])
def test_read_only_members(name):
    info = info_of(b"<r/>")
    with pytest.raises(AttributeError):
        setattr(info, name, "x")
    with pytest.raises(AttributeError):
        delattr(info, name)


@pytest.mark.parametrize("name", ["public_id", "system_url", "URL"])
def test_deleting_writable_members(name):
    with pytest.raises(NotImplementedError) as error:
        delattr(info_of(b"<r/>"), name)
    assert str(error.value) == "__del__"


def test_changes_are_live_in_the_document():
    tree = arbo.parse(io.BytesIO(b"<r/>"))
    first = tree.docinfo
    first.system_url = "x.dtd"
    first.public_id = "-//A//B"
    assert tree.docinfo.doctype == '<!DOCTYPE r PUBLIC "-//A//B" "x.dtd">'
    assert arbo.tostring(tree) == b'<!DOCTYPE r PUBLIC "-//A//B" "x.dtd">\n<r/>'
    tree.docinfo.clear()
    assert first.doctype == ""
    assert first.public_id is None


def test_docinfo_constructor_forms_and_docstring():
    root = arbo.fromstring("<r/>")
    assert arbo.DocInfo(tree=root).root_name == "r"
    assert arbo.DocInfo(arbo.ElementTree(root)).root_name == "r"
    assert arbo.DocInfo.__doc__ == "Document information provided by parser and DTD."
    with pytest.raises(TypeError):
        arbo.DocInfo()
    info = arbo.DocInfo.__new__(arbo.DocInfo)
    for name in ("root_name", "public_id", "system_url", "xml_version", "encoding", "standalone", "URL",
                 "doctype", "internalDTD", "externalDTD"):
        with pytest.raises(ValueError):
            getattr(info, name)
    with pytest.raises(ValueError):
        info.clear()


def test_non_ascii_url_roundtrip():
    info = info_of(b"<r/>")
    info.URL = "/x/\u00e9.xml"
    assert info.URL == "/x/\u00e9.xml"
