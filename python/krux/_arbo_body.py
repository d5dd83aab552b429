"""The parts of krux.arbo written in Python: classes made by class statements, the asynchronous writer's
coroutines and the canonical XML 2.0 helpers.

krux.arbo imports this module while it starts; each function here is called by one start-up step with the
objects that step has made (as keyword arguments named as the code below uses them) and returns a dict of
what it defines, which the step publishes or keeps. Every call makes new objects, so that an import of
krux.arbo that failed part-way and a later one share nothing. The classes are declared global, so that their
qualified names are their plain names; what is handed out says it belongs to krux.arbo (``__module__``).
"""
from abc import ABC
from contextlib import contextmanager
import gzip
from io import open as _io_open
from types import FunctionType
from typing import Generic, TypeVar

_MODULE = "krux.arbo"


def _published(*objects):
    """Marks classes (with the functions in their bodies) and functions as krux.arbo's; a dict by name."""
    for obj in objects:
        obj.__module__ = _MODULE
        if isinstance(obj, type):
            for member in vars(obj).values():
                if isinstance(member, property):
                    functions = (member.fget, member.fset, member.fdel)
                else:
                    functions = (getattr(member, "__func__", member),)  # static and class methods
                for function in functions:
                    if isinstance(function, FunctionType):
                        function.__module__ = _MODULE
    return {obj.__name__: obj for obj in objects}


# ---- module body (src/arbo/module/arbo.cpp) -------------------------------------------------------------

def immutable_mapping(MutableMapping, emptyIterator):
    global _ImmutableMapping

    class _ImmutableMapping(MutableMapping):
        def __getitem__(self, key):
            raise KeyError(key)
        def __setitem__(self, key, value):
            raise KeyError(key)
        def __delitem__(self, key):
            raise KeyError(key)
        def __contains__(self, key):
            return False
        def __len__(self):
            return 0
        def __iter__(self):
            return emptyIterator
        iterkeys = itervalues = iteritems = __iter__

    return _published(_ImmutableMapping)


# ---- exceptions and error tables (src/arbo/errors/xmlerror_classes.cpp) --------------------------------------

def syntax_error_class(KruxError):
    global KruxSyntaxError

    class KruxSyntaxError(KruxError, SyntaxError):
        """Base class for all syntax errors.
    """

    return _published(KruxSyntaxError)


def parse_error_classes(KruxSyntaxError):
    global ParseError, XMLSyntaxError

    class ParseError(KruxSyntaxError):
        """Syntax error while parsing an XML document.

    For compatibility with ElementTree 1.3 and later.
    """
        def __init__(self, message, code, line, column, filename=None):
            super(ParseError, self).__init__(message)
            offset = column - 1
            self.lineno = line
            self.offset = offset
            self.code = code
            self.filename = filename

        @property
        def position(self):
            return self.lineno, self.offset + 1

        @position.setter
        def position(self, new_pos):
            self.lineno, column = new_pos
            self.offset = column - 1

    class XMLSyntaxError(ParseError):
        """Syntax error while parsing an XML document.
    """

    return _published(ParseError, XMLSyntaxError)


def syntax_assertion_error_class(XMLSyntaxError, _arbo):
    global XMLSyntaxAssertionError

    class XMLSyntaxAssertionError(XMLSyntaxError, AssertionError):
        """
    An XMLSyntaxError that additionally inherits from AssertionError for
    ElementTree / backwards compatibility reasons.

    This class may get replaced by a plain XMLSyntaxError in a future version.
    """
        def __init__(self, message):
            _arbo.XMLSyntaxError.__init__(self, message, None, 0, 1)

    return _published(XMLSyntaxAssertionError)


def error_table_classes():
    global ErrorLevels, ErrorDomains, ErrorTypes, RelaxNGErrorTypes

    class ErrorLevels(object):
        """Libxml2 error levels"""

    class ErrorDomains(object):
        """Libxml2 error domains"""

    class ErrorTypes(object):
        """Libxml2 error types"""

    class RelaxNGErrorTypes(object):
        """Libxml2 RelaxNG error types"""

    return _published(ErrorLevels, ErrorDomains, ErrorTypes, RelaxNGErrorTypes)


# ---- the element and tree factories (src/arbo/tree/elementfactory.cpp, src/arbo/module/elementtree.cpp) ----

def element_class(elementNew, _Element, elementDoc):
    global Element

    class Element(ABC):
        __new__ = staticmethod(elementNew)
    Element.__doc__ = elementDoc
    Element.register(_Element)
    return _published(Element)


def element_tree_class(_elementTreeNew, _ElementTree):
    global ElementTree
    T = TypeVar("T")
    T.__module__ = _MODULE

    class ElementTree(ABC, Generic[T]):
        def __new__(cls, element=None, *, file=None, parser=None):
            """ElementTree(element=None, file=None, parser=None)

        ElementTree wrapper class.
        """
            return _elementTreeNew(element, file, parser)

    ElementTree.register(_ElementTree)
    return _published(ElementTree)


# ---- parser targets (src/arbo/parse/parsertarget.cpp) --------------------------------------------------

def target_parser_result_class():
    global _TargetParserResult

    class _TargetParserResult(Exception):
        # carries the value of a target's close() out of the parse functions, which catch it
        def __init__(self, result):
            self.result = result

    return _published(_TargetParserResult)


# ---- the asynchronous writer (src/arbo/output/xmlfile_async.cpp) ------------------------------------

def async_writer_coroutines(_run_then_write, _flush_all, _close_inner, _close_stream, _enter_async,
                            _take_async_writer, _forget_output):
    """The coroutines: each runs its native step when awaited and awaits what that step hands to the stream."""

    async def _conditional(writer, function, args, kwargs):
        pending = _run_then_write(writer, function, args, kwargs)
        if pending is not None:
            await pending[0]

    async def _flush(writer):
        pending = _flush_all(writer)
        if pending is not None:
            await pending[0]

    async def _close(writer, raise_on_error):
        pending = _close_inner(writer, raise_on_error)
        if pending is not None:
            await pending[0]
        pending = _close_stream(writer)
        if pending is not None:
            await pending[0]

    async def _aenter(xmlfile):
        return _enter_async(xmlfile)

    async def _aexit(xmlfile, exc_type, exc_val, exc_tb):
        writer = _take_async_writer(xmlfile)
        if writer is None:
            return None
        await writer._close(exc_type is None)
        _forget_output(xmlfile)

    async def _method_aenter(changer):
        return changer.__enter__()

    async def _method_aexit(changer, args):
        return changer.__exit__(*args)

    def _named(function, qualname):
        name = qualname.rpartition(".")[2]
        copy = FunctionType(function.__code__, function.__globals__, name, None, function.__closure__)
        copy.__qualname__ = qualname
        copy.__module__ = _MODULE
        return copy

    return {
        "write_declaration": _named(_conditional, "_AsyncIncrementalFileWriter.write_declaration"),
        "write_doctype": _named(_conditional, "_AsyncIncrementalFileWriter.write_doctype"),
        "write": _named(_conditional, "_AsyncIncrementalFileWriter.write"),
        "flush": _named(_flush, "_AsyncIncrementalFileWriter.flush"),
        "_close": _named(_close, "_AsyncIncrementalFileWriter._close"),
        "element_aenter": _named(_conditional, "_AsyncFileWriterElement.__aenter__"),
        "element_aexit": _named(_conditional, "_AsyncFileWriterElement.__aexit__"),
        "xmlfile_aenter": _named(_aenter, "xmlfile.__aenter__"),
        "xmlfile_aexit": _named(_aexit, "xmlfile.__aexit__"),
        "method_aenter": _named(_method_aenter, "_MethodChanger.__aenter__"),
        "method_aexit": _named(_method_aexit, "_MethodChanger.__aexit__"),
    }


# ---- canonical XML 2.0 (src/arbo/output/c14n2.cpp) ----------------------------------------------------------

def c14n2_helpers(utf8_writer, _getFSPathOrObject, Resolver):
    global _NoExternalSubset

    def _iter_namespaces(self, ns_stack):
        for namespaces in reversed(ns_stack):
            if namespaces:  # almost no element declares new namespaces
                yield from namespaces
    _iter_namespaces.__qualname__ = "C14NWriterTarget._iter_namespaces"

    def _open_utf8_file(file, compression=0):
        file = _getFSPathOrObject(file)
        if isinstance(file, (str, bytes)):
            if compression:
                with gzip.GzipFile(file, mode="wb", compresslevel=compression) as zf:
                    yield utf8_writer(zf)
            else:
                with _io_open(file, "w", encoding="utf8") as f:
                    yield f
        else:
            if compression:
                with gzip.GzipFile(fileobj=file, mode="wb", compresslevel=compression) as zf:
                    yield utf8_writer(zf)
            else:
                yield utf8_writer(file)
    _open_utf8_file.__qualname__ = "_open_utf8_file"
    _published(_open_utf8_file)  # before the wrapper copies the name and module

    class _NoExternalSubset(Resolver):
        """Lets the document itself be read once, and gives everything it names the empty document."""
        def __init__(self, document_url):
            super().__init__()
            self.document_url = document_url

        def resolve(self, url, public_id, context):
            if self.document_url is not None and url == self.document_url:
                self.document_url = None
                return None
            return self.resolve_empty(context)

    return _published(_iter_namespaces, contextmanager(_open_utf8_file), _NoExternalSubset)


# ---- XPath (src/arbo/query/xpath.cpp) ---------------------------------------------------------------------

def xpath_syntax_error_class(KruxSyntaxError, XPathError):
    global XPathSyntaxError

    class XPathSyntaxError(KruxSyntaxError, XPathError):
        pass

    return _published(XPathSyntaxError)
