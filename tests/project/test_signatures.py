"""Text signatures: every public callable of the modules (classes, their methods with __call__, functions) whose
docstring opens with a signature line gives inspect.signature; CPython reads that line as the text signature
when "--" follows it. A few docstrings keep their signature line in __doc__ instead, as documented for them."""
import importlib
import inspect
import re
import types

import pytest

MODULES = ["krux.arbo", "krux.rovevarir", "krux._trovil", "krux.sax", "krux.builder", "krux.html.diff"]
# documented to open with their signature in __doc__ (a text signature would take the line out of it)
SIGNATURE_IN_DOC = {
    "krux.arbo.tostring", "krux.arbo.tounicode", "krux.arbo.tostringlist", "krux.arbo.dump", "krux.arbo.indent",
    "krux.arbo.cleanup_namespaces", "krux.arbo.strip_attributes", "krux.arbo.strip_elements",
    "krux.arbo.strip_tags", "krux.arbo.Extension", "krux.arbo.PyErrorLog", "krux.arbo.PyErrorLog.log",
    "krux.arbo.PyErrorLog.receive", "krux.arbo.clear_error_log", "krux.arbo.use_global_python_log",
    "krux.arbo._ElementTree.parse", "krux.arbo._ElementTree._setroot", "krux.arbo._ElementTree.getroot",
    "krux.arbo.Element",
}
SIGNATURE_LINE = re.compile(r"[A-Za-z_]\w*\(")


def owned(obj, module):
    owner = getattr(obj, "__objclass__", None) or getattr(obj, "__self__", None) or obj
    name = getattr(owner, "__module__", None) or getattr(owner, "__name__", None)
    return isinstance(name, str) and name.split(".")[0] == module.split(".")[0]


def callables():
    found = {}
    for name in MODULES:
        module = importlib.import_module(name)
        for attr in dir(module):
            obj = getattr(module, attr)
            if attr.startswith("__") or not owned(obj, name):
                continue
            if isinstance(obj, type):
                found.setdefault("%s.%s" % (name, attr), obj)
                for member in [*vars(obj), "__call__"]:
                    value = getattr(obj, member, None)
                    if callable(value) and owned(value, name) and not isinstance(value, type):
                        found.setdefault("%s.%s.%s" % (name, attr, member), value)
            elif isinstance(obj, (types.BuiltinFunctionType, types.FunctionType)):
                found.setdefault("%s.%s" % (name, attr), obj)
    rovevarir = importlib.import_module("krux.rovevarir")
    found["krux.rovevarir.E.tag.__call__"] = type(rovevarir.E.tag).__call__  # the maker's callers
    return found


def opening_line(obj):
    """The first line of the docstring as written (the text signature, when CPython took it out of __doc__)."""
    signature = getattr(obj, "__text_signature__", None)
    if signature:
        return getattr(obj, "__name__", "") + signature
    doc = obj.__doc__ if isinstance(getattr(obj, "__doc__", None), str) else ""
    return doc.lstrip().split("\n", 1)[0]


CALLABLES = {name: obj for name, obj in callables().items() if SIGNATURE_LINE.match(opening_line(obj))}


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_a_signature_line_gives_a_signature(name):
    obj = CALLABLES[name]
    if name in SIGNATURE_IN_DOC:
        assert obj.__doc__.startswith(name.rsplit(".", 1)[-1] + "(")
    else:
        inspect.signature(obj)


@pytest.mark.parametrize("obj, signature", [
    pytest.param(lambda: __import__("krux.arbo").arbo.XSLT.__call__, "(self, /, _input, *, profile_run=False, **kw)",
                 id="XSLT.__call__"),
    pytest.param(lambda: __import__("krux.arbo").arbo.XPath.__call__, "(self, /, _arbo_or_element, **_variables)",
                 id="XPath.__call__"),
    pytest.param(lambda: __import__("krux.arbo").arbo.ETXPath.__call__, "(self, /, _arbo_or_element, **_variables)",
                 id="ETXPath.__call__"),
    pytest.param(lambda: type(__import__("krux.rovevarir").rovevarir.E.tag).__call__, "(self, /, *children, **attrib)",
                 id="rovevarir-maker-caller.__call__"),
    pytest.param(lambda: __import__("krux.arbo").arbo.XInclude, "()", id="XInclude"),
    pytest.param(lambda: __import__("krux.arbo").arbo.fromstring, "(text, parser=None, *, base_url=None)",
                 id="fromstring"),
    pytest.param(lambda: __import__("krux.arbo").arbo.XSLT,
                 "(xslt_input, *, extensions=None, regexp=True, access_control=None)", id="XSLT"),
    pytest.param(lambda: __import__("krux.arbo").arbo.TreeBuilder,
                 "(*, element_factory=None, parser=None, comment_factory=None, pi_factory=None, "
                 "insert_comments=True, insert_pis=True)", id="TreeBuilder"),
    pytest.param(lambda: __import__("krux.arbo").arbo._Element.xpath,
                 "(self, /, _path, *, namespaces=None, extensions=None, smart_strings=True, **_variables)",
                 id="_Element.xpath"),
    pytest.param(lambda: __import__("krux.rovevarir").rovevarir.pytypename, "(obj, /)", id="rovevarir.pytypename"),
    pytest.param(lambda: __import__("krux.arbo").arbo.XMLPullParser,
                 "(events=None, *, tag=None, base_url=None, **kwargs)", id="XMLPullParser"),
])
def test_signature(obj, signature):
    assert str(inspect.signature(obj())) == signature


# ---- what a signature binds, the call binds ----------------------------------------------------------------------

class _Looked(Exception):
    """A stand-in argument was looked at: the call had bound its arguments."""


class _StandIn:
    """An argument that fails whatever the callee does with it, so that a call gets no further than its first look
    at its arguments, and changes no state on the way."""

    def __getattr__(self, name):
        raise _Looked(name)

    def __repr__(self):
        return "<stand-in>"


def _looked_at(name):
    def method(self, *args):
        raise _Looked(name)
    return method


for _name in ("__bool__", "__index__", "__iter__", "__len__", "__fspath__", "__str__"):
    setattr(_StandIn, _name, _looked_at(_name))


# the interpreter's and the argument parser's words for arguments that do not bind
BINDING_REFUSED = re.compile(
    r"takes (no|at most \d+|at least \d+|exactly (one|\d+)|from \d+ to \d+|\d+) (positional |keyword )?arguments?"
    r"|takes no keyword arguments|got an unexpected keyword argument|got multiple values for argument"
    r"|missing (\d+ )?required (positional |keyword-only )?arguments?|keywords must be strings"
    r"|expected (at most |at least )?\d+ arguments?, got \d+|positional-only arguments passed as keyword")

_XSL = (b'<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
        b'<xsl:template match="/"><o/></xsl:template></xsl:stylesheet>')
_RNG = b'<element name="r" xmlns="http://relaxng.org/ns/structure/1.0"><empty/></element>'


def _instances():
    """A fresh instance of each class whose methods carry a signature, by the class's name."""
    import io
    import krux.arbo as K
    import krux.builder as B
    import krux.rovevarir as O
    import krux.sax as S

    def root():
        return K.fromstring(b'<?xml-stylesheet type="text/xsl" href="a.xsl"?><r a="1"><s/>t<?p x="1"?><!--c--></r>')

    def log_entry():
        parser = K.XMLParser(recover=True)
        K.fromstring(b"<r><", parser)
        return parser.error_log[0]

    return {
        "krux.arbo.AncestorsIterator": lambda: K.AncestorsIterator(root()[0]),
        "krux.arbo.C14NWriterTarget": lambda: K.C14NWriterTarget([].append),
        "krux.arbo.CustomElementClassLookup": K.CustomElementClassLookup,
        "krux.arbo.DTD": lambda: K.DTD(io.BytesIO(b"<!ELEMENT r EMPTY>")),
        "krux.arbo.DocInfo": lambda: K.DocInfo(K.ElementTree(root())),
        "krux.arbo.ETXPath": lambda: K.ETXPath("/r"),
        "krux.arbo.ElementChildIterator": lambda: K.ElementChildIterator(root()),
        "krux.arbo.ElementDepthFirstIterator": lambda: K.ElementDepthFirstIterator(root()),
        "krux.arbo.ElementNamespaceClassLookup": K.ElementNamespaceClassLookup,
        "krux.arbo.ElementTextIterator": lambda: K.ElementTextIterator(root()),
        "krux.arbo.FallbackElementClassLookup": K.FallbackElementClassLookup,
        "krux.arbo.HTMLPullParser": K.HTMLPullParser,
        "krux.arbo.PyErrorLog": K.PyErrorLog,
        "krux.arbo.PythonElementClassLookup": K.PythonElementClassLookup,
        "krux.arbo.QName": lambda: K.QName("a"),
        "krux.arbo.RelaxNG": lambda: K.RelaxNG(K.fromstring(_RNG)),
        "krux.arbo.Resolver": lambda: type("Resolver", (K.Resolver,), {})(),
        "krux.arbo.Schematron": lambda: K.Schematron.__new__(K.Schematron),  # built without Schematron here
        "krux.arbo.SiblingsIterator": lambda: K.SiblingsIterator(root()[0]),
        "krux.arbo.TreeBuilder": K.TreeBuilder,
        "krux.arbo.XMLPullParser": K.XMLPullParser,
        "krux.arbo.XMLSchema": lambda: K.XMLSchema(K.fromstring(
            b'<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r"/></xs:schema>')),
        "krux.arbo.XPath": lambda: K.XPath("/r"),
        "krux.arbo.XPathDocumentEvaluator": lambda: K.XPathDocumentEvaluator(K.ElementTree(root())),
        "krux.arbo.XPathElementEvaluator": lambda: K.XPathElementEvaluator(root()),
        "krux.arbo.XSLT": lambda: K.XSLT(K.fromstring(_XSL)),
        "krux.arbo.XSLTAccessControl": K.XSLTAccessControl,
        "krux.arbo.XSLTExtension": K.XSLTExtension,
        "krux.arbo._Attrib": lambda: root().attrib,
        "krux.arbo._BaseErrorLog": K._ErrorLog,
        "krux.arbo._Comment": lambda: root()[2],
        "krux.arbo._DomainErrorLog": lambda: K._DomainErrorLog([1]),
        "krux.arbo._Element": root,
        "krux.arbo._ElementIterator": K._ElementIterator,
        "krux.arbo._ElementMatchIterator": lambda: root().iterchildren(),
        "krux.arbo._ElementTree": lambda: K.ElementTree(root()),
        "krux.arbo._ElementUnicodeResult": lambda: root().xpath("string(/)"),
        "krux.arbo._Entity": lambda: K.Entity("amp"),
        "krux.arbo._ErrorLog": K._ErrorLog,
        "krux.arbo._FeedParser": K.XMLParser,
        "krux.arbo._IDDict": lambda: K.XMLDTDID(b"<r/>")[1],
        "krux.arbo._ListErrorLog": lambda: K._ErrorLog().copy(),
        "krux.arbo._LogEntry": log_entry,
        "krux.arbo._ProcessingInstruction": lambda: root()[1],
        "krux.arbo._RotatingErrorLog": lambda: K._RotatingErrorLog(5),
        "krux.arbo._Validator": lambda: K.RelaxNG(K.fromstring(_RNG)),
        "krux.arbo._XSLTProcessingInstruction": lambda: root().getprevious(),
        "krux.arbo._XSLTResultTree": lambda: K.XSLT(K.fromstring(_XSL))(root()),
        "krux.arbo.iterparse": lambda: K.iterparse(io.BytesIO(b"<r/>")),
        "krux.arbo.iterwalk": lambda: K.iterwalk(root()),
        "krux.arbo.xmlfile": lambda: K.xmlfile(io.BytesIO()),
        "krux.builder.ElementMaker": B.ElementMaker,
        "krux.rovevarir.BoolElement": lambda: O.DataElement(True),
        "krux.rovevarir.E.tag": lambda: O.E.tag,
        "krux.rovevarir.ElementMaker": O.ElementMaker,
        "krux.rovevarir.FloatElement": lambda: O.DataElement(1.5),
        "krux.rovevarir.IntElement": lambda: O.DataElement(1),
        "krux.rovevarir.NoneElement": lambda: O.DataElement(None),
        "krux.rovevarir.NumberElement": lambda: O.DataElement(1),
        "krux.rovevarir.ObjectPath": lambda: O.ObjectPath("r.s"),
        "krux.rovevarir.ObjectifiedDataElement": lambda: O.DataElement("s"),
        "krux.rovevarir.ObjectifiedElement": lambda: O.fromstring(b"<r><s/></r>"),
        # with a type check, register() looks at before/after before it enters the type anywhere
        "krux.rovevarir.PyType": lambda: O.PyType("signature_probe", int, O.IntElement),
        "krux.rovevarir.StringElement": lambda: O.DataElement("s"),
        "krux.sax.ElementTreeProducer": lambda: S.ElementTreeProducer(root(), _StandIn()),
    }


def _is_method(signature):
    first = next(iter(signature.parameters.values()), None)
    return first is not None and first.name == "self"


def _probe_calls(signature):
    """The calls to compare, as (what, positional count, keyword names): every positional parameter given and one
    more; each parameter that may be named given by name (with the required ones after it); an unknown keyword where
    the signature takes no further keywords."""
    params = [p for p in signature.parameters.values()]
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required_named = [p.name for p in params if p.kind == p.KEYWORD_ONLY and p.default is p.empty]
    calls = [("%d positional" % len(positional), len(positional), required_named)]
    if not any(p.kind == p.VAR_POSITIONAL for p in params):
        calls.append(("%d positional" % (len(positional) + 1), len(positional) + 1, required_named))
    for p in params:
        if p.kind == p.POSITIONAL_OR_KEYWORD:
            at = positional.index(p)
            later = [q.name for q in positional[at + 1:] if q.default is q.empty]
            calls.append(("%s=" % p.name, at, [p.name] + later + required_named))
        elif p.kind == p.KEYWORD_ONLY and p.default is not p.empty:
            calls.append(("%s=" % p.name, len(positional), [p.name] + required_named))
    if not any(p.kind == p.VAR_KEYWORD for p in params):  # further keywords go on to a callee that may refuse
        calls.append(("unknown keyword", len(positional), required_named + ["_no_such_parameter"]))
    return calls


def _bound_by_call(fn, args, kwargs):
    """Whether the call got past binding its arguments (its result and any other error say nothing more)."""
    import warnings
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = fn(*args, **kwargs)
        if inspect.iscoroutine(result):
            result.close()
    except TypeError as e:
        return not BINDING_REFUSED.search(str(e))
    except Exception:
        return True
    return True


# CPython's slot wrappers show the generic signature and claim nothing about the arguments
GENERIC = {"(*args, **kwargs)", "(self, /, *args, **kwargs)"}
BINDABLE = sorted(name for name, obj in CALLABLES.items()
                  if name not in SIGNATURE_IN_DOC and str(inspect.signature(obj)) not in GENERIC)


@pytest.mark.parametrize("name", BINDABLE)
def test_the_signature_binds_what_the_call_binds(name):
    obj = CALLABLES[name]
    signature = inspect.signature(obj)
    instances = _instances()
    owner = name.rsplit(".", 1)[0]
    if _is_method(signature):
        assert owner in instances, "no instance to call %s on" % name
    disagree = []
    for what, count, names in _probe_calls(signature):
        args = [_StandIn() for _ in range(count)]
        if _is_method(signature) and count:
            args[0] = instances[owner]()
        kwargs = {n: _StandIn() for n in names}
        try:
            signature.bind(*args, **kwargs)
            bound = True
        except TypeError:
            bound = False
        if _bound_by_call(obj, args, kwargs) != bound:
            disagree.append("%s: the signature %s it, the call %s it" % (
                what, "binds" if bound else "refuses", "refuses" if bound else "binds"))
    assert disagree == [], disagree
