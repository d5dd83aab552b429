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
