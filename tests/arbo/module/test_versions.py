import ctypes
import re

import pytest

import krux.arbo as arbo
from conftest import build_only_module, package_version

kruxtest = build_only_module("_kruxtest")


def _libxslt_version():
    number = ctypes.c_int.in_dll(ctypes.CDLL("libxslt.so.1"), "xsltLibxsltVersion").value
    return (number // 10000, number // 100 % 100, number % 100)


def _libxml2_version():
    lib = ctypes.CDLL("libxml2.so.2")
    text = ctypes.c_char_p.in_dll(lib, "xmlParserVersion").value.decode()
    number = int(re.match("[0-9]+", text).group(0))
    return (number // 10000, number // 100 % 100, number % 100)


def test_public_version_constants():
    version = package_version()  # a release: numbers only
    assert arbo.__version__ == version
    assert arbo.KRUX_VERSION == (*map(int, version.split(".")), 0, 0, 0, 0)[:4]
    assert arbo.LIBXML_VERSION == _libxml2_version()
    assert all(isinstance(part, int) for part in arbo.LIBXML_COMPILED_VERSION)
    assert len(arbo.ICONV_COMPILED_VERSION) == 2
    assert arbo.LIBXSLT_VERSION == _libxslt_version()
    assert all(isinstance(part, int) for part in arbo.LIBXSLT_COMPILED_VERSION)


def test_feature_sets():
    known = {"ftp", "http", "html", "catalog", "xpath", "iconv", "regexp", "xmlschema", "schematron",
             "zlib", "icu", "lzma"}
    assert arbo.LIBXML_FEATURES <= known
    assert "xpath" in arbo.LIBXML_FEATURES
    assert arbo.LIBXML_COMPILED_FEATURES <= {"html", "catalog", "xpath", "iconv", "regexp", "xmlschema", "zlib"}
    first, second = kruxtest.copy_lib_features(), kruxtest.copy_lib_features()
    assert first == second and first is not second


@pytest.mark.parametrize("number, base, expected", [
    pytest.param(21504, 100, (2, 15, 4), id="libxml2"),
    pytest.param(10145, 100, (1, 1, 45), id="libxslt"),
    pytest.param(0, 100, (0, 0, 0), id="zero"),
    pytest.param(0, 256, (0, 0, 0), id="zero-256"),
    pytest.param(66051, 256, (1, 2, 3), id="iconv-bytes"),
    pytest.param(-1, 100, (99, 99, 99), id="negative-floors"),
    pytest.param(7, -3, (0, 0, -2), id="negative-base"),
])
def test_unpack_int_version(number, base, expected):
    assert kruxtest.unpack_int_version(number, base) == expected


def test_unpack_int_version_base_zero():
    with pytest.raises(ZeroDivisionError):
        kruxtest.unpack_int_version(5, 0)


@pytest.mark.parametrize("text, expected", [
    pytest.param(b"6.1.3", (6, 1, 3, 0), id="release"),
    pytest.param(b"1.2-beta3", (1, 2, -97, 0), id="beta"),
    pytest.param(b"2.0.dev", (2, 0, -300, 0), id="dev"),
    pytest.param(b"2.0.alpha", (2, 0, -200, 0), id="alpha-bare"),
    pytest.param(b"3.1alpha2", (3, "1alpha2", 0, 0), id="no-prefix-stays-text"),
    pytest.param(b"1.2.3.4.5", (1, 2, 3, 4), id="cut-to-four"),
    pytest.param(b"", ("", 0, 0, 0), id="empty"),
])
def test_unpack_dotted_version(text, expected):
    assert kruxtest.unpack_dotted_version(text) == expected


@pytest.mark.parametrize("text, error", [
    pytest.param("1.ü".encode("latin-1"), UnicodeDecodeError, id="non-ascii"),
    pytest.param(b"1.devx", ValueError, id="marker-without-number"),
])
def test_unpack_dotted_version_errors(text, error):
    with pytest.raises(error):
        kruxtest.unpack_dotted_version(text)


def test_runtime_version_text(capsys):
    assert kruxtest.runtime_version_number(b"21504-GITv2.15.0") == 21504
    assert capsys.readouterr().out == ""
    assert kruxtest.runtime_version_number(b"abc") == 0
    assert capsys.readouterr().out == "Unknown libxml2 version: abc\n"
    assert kruxtest.runtime_version_number(b"99999999999999") == 0
    assert capsys.readouterr().out == "Unknown libxml2 version: 99999999999999\n"
