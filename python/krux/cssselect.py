"""CSS selectors translated to XPath, for ``_Element.cssselect``.

Only a small part of the CSS selector language is understood: type selectors
(``tag``) and the universal selector (``*``), classes (``.name``), ids
(``#name``), attribute selectors (``[a]``, ``[a=v]``, ``[a~=v]``, ``[a|=v]``,
``[a^=v]``, ``[a$=v]``, ``[a*=v]``), the descendant (whitespace) and child
(``>``) combinators, and groups of selectors separated by commas.  Anything
else (pseudo-classes, pseudo-elements, sibling combinators, namespaces)
raises ``ExpressionError``; text that is no selector at all raises
``SelectorSyntaxError``.
"""

import re

from krux import arbo

__all__ = ["CSSSelector", "SelectorError", "SelectorSyntaxError", "ExpressionError", "css_to_xpath"]


class SelectorError(ValueError):
    """A CSS selector that cannot be used."""


class SelectorSyntaxError(SelectorError):
    """A CSS selector that does not parse."""


class ExpressionError(SelectorError):
    """A CSS selector using a feature this module does not translate."""


_IDENT = r"-?(?:[_a-zA-Z]|[^\x00-\x7f]|\\.)(?:[_a-zA-Z0-9-]|[^\x00-\x7f]|\\.)*"
_STRING = r"\"(?:[^\"\\]|\\.)*\"|'(?:[^'\\]|\\.)*'"
_TOKEN = re.compile(
    r"(?P<space>\s+)|(?P<ident>%s)|(?P<string>%s)|(?P<op>[~|^$*]?=)|(?P<delim>.)" % (_IDENT, _STRING),
    re.S,
)
_ESCAPE = re.compile(r"\\(.)", re.S)
# XML names (with at most one colon) are what an XPath name test can hold; an escaped or non-ASCII CSS
# identifier may be something else, which no element or attribute can be named
_NAME_START = ("A-Z_a-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u02FF\u0370-\u037D\u037F-\u1FFF\u200C-\u200D"
               "\u2070-\u218F\u2C00-\u2FEF\u3001-\uD7FF\uF900-\uFDCF\uFDF0-\uFFFD\U00010000-\U000EFFFF")
_NCNAME = "[%s][%s\\-.0-9\u00B7\u0300-\u036F\u203F-\u2040]*" % (_NAME_START, _NAME_START)
_XML_NAME = re.compile("%s(?::%s)?" % (_NCNAME, _NCNAME))
_TRANSLATORS = ("xml", "html")


def _tokens(css):
    tokens = []
    for m in _TOKEN.finditer(css):
        kind = m.lastgroup
        value = m.group()
        if kind == "ident":
            value = _ESCAPE.sub(r"\1", value)
        elif kind == "string":
            value = _ESCAPE.sub(r"\1", value[1:-1])
        tokens.append((kind, value))
    tokens.append(("end", None))
    return tokens


# characters that an XPath expression cannot hold (an HTML tree may, from a recovering parse)
_NOT_XML_CHAR = re.compile("[^\t\n\r\u0020-\uD7FF\uE000-\uFFFD\U00010000-\U0010FFFF]")


def _literal(text):
    """The text as an XPath string literal."""
    if _NOT_XML_CHAR.search(text):
        raise ExpressionError("%r holds characters that no XPath expression can hold" % text)
    if "'" not in text:
        return "'%s'" % text
    if '"' not in text:
        return '"%s"' % text
    return "concat(%s)" % ", \"'\", ".join("'%s'" % part for part in text.split("'"))


def _attribute_test(name, op, value):
    attr = "@" + name
    if op is None:
        return attr
    lit = _literal(value)
    if op == "=":
        return "%s = %s" % (attr, lit)
    if op == "~=":
        if not value or any(c.isspace() for c in value):
            return "0"
        return "%s and contains(concat(' ', normalize-space(%s), ' '), %s)" % (attr, attr, _literal(" %s " % value))
    if op == "|=":
        return "%s and (%s = %s or starts-with(%s, %s))" % (attr, attr, lit, attr, _literal(value + "-"))
    if not value:
        return "0"
    if op == "^=":
        return "%s and starts-with(%s, %s)" % (attr, attr, lit)
    if op == "$=":
        return "%s and substring(%s, string-length(%s)-%d) = %s" % (attr, attr, attr, len(value) - 1, lit)
    return "%s and contains(%s, %s)" % (attr, attr, lit)  # *=


class _Parser:
    def __init__(self, css, html):
        self.css = css
        self.tokens = _tokens(css)
        self.pos = 0
        self.html = html

    def peek(self):
        return self.tokens[self.pos]

    def take(self):
        token = self.tokens[self.pos]
        self.pos += 1
        return token

    def skip_space(self):
        while self.peek()[0] == "space":
            self.pos += 1

    def error(self, message):
        return SelectorSyntaxError("%s in %r" % (message, self.css))

    def name(self, value):
        name = value.lower() if self.html else value
        if not _XML_NAME.fullmatch(name):
            raise ExpressionError("%r is not an XML name" % name)
        return name

    def group(self):
        paths = []
        while True:
            self.skip_space()
            paths.append("descendant-or-self::" + self.selector())
            self.skip_space()
            kind, value = self.take()
            if kind == "end":
                return " | ".join(paths)
            if (kind, value) != ("delim", ","):
                raise self.error("unexpected %r" % value)

    def selector(self):
        path = self.compound()
        while True:
            had_space = self.peek()[0] == "space"
            self.skip_space()
            kind, value = self.peek()
            if kind == "end" or (kind, value) == ("delim", ","):
                return path
            if kind == "delim" and value == ">":
                self.take()
                self.skip_space()
                path += "/" + self.compound()
            elif kind == "delim" and value in "+~":
                raise ExpressionError("the combinator %r is not supported" % value)
            elif had_space:
                path += "/descendant-or-self::*/" + self.compound()
            else:
                raise self.error("unexpected %r" % value)

    def compound(self):
        kind, value = self.peek()
        element = None
        if kind == "ident":
            self.take()
            element = self.name(value)
        elif (kind, value) == ("delim", "*"):
            self.take()
            element = "*"
        if self.peek() == ("delim", "|"):
            raise ExpressionError("namespace prefixes are not supported")
        tests = []
        while True:
            kind, value = self.peek()
            if (kind, value) == ("delim", "."):
                self.take()
                kind, value = self.take()
                if kind != "ident":
                    raise self.error("expected a class name")
                tests.append(_attribute_test("class", "~=", value))
            elif (kind, value) == ("delim", "#"):
                self.take()
                kind, value = self.take()
                if kind != "ident":
                    raise self.error("expected an id")
                tests.append(_attribute_test("id", "=", value))
            elif (kind, value) == ("delim", "["):
                self.take()
                tests.append(self.attribute())
            elif kind == "delim" and value in ":":
                raise ExpressionError("pseudo-classes and pseudo-elements are not supported")
            else:
                break
        if element is None and not tests:
            raise self.error("expected a selector")
        return (element or "*") + "".join("[%s]" % test for test in tests)

    def attribute(self):
        self.skip_space()
        kind, name = self.take()
        if kind != "ident":
            raise self.error("expected an attribute name")
        if self.peek() == ("delim", "|"):
            raise ExpressionError("namespace prefixes are not supported")
        self.skip_space()
        kind, op = self.take()
        if (kind, op) == ("delim", "]"):
            return _attribute_test(self.name(name), None, None)
        if kind != "op":
            raise self.error("expected an attribute operator")
        self.skip_space()
        kind, value = self.take()
        if kind not in ("ident", "string"):
            raise self.error("expected an attribute value")
        self.skip_space()
        if self.take() != ("delim", "]"):
            raise self.error("expected ']'")
        return _attribute_test(self.name(name), op, value)


def css_to_xpath(css, translator="xml"):
    """The XPath expression that selects what the CSS selector selects below (and at) a context node."""
    if translator not in _TRANSLATORS:
        raise ValueError("unknown translator %r: use 'xml' or 'html'" % (translator,))
    return _Parser(css, translator == "html").group()


class CSSSelector(object):
    """A CSS selector, compiled to XPath, that is called with an element.

    ``translator`` is "xml" (names match as written) or "html" (element and
    attribute names of the selector are taken in lower case, as the HTML
    parser stores them).  The attributes ``css`` and ``path`` hold the
    selector and its XPath expression.
    """

    def __init__(self, css, namespaces=None, translator="xml"):
        self.css = css
        self.path = css_to_xpath(css, translator)
        self._xpath = arbo.XPath(self.path, namespaces=namespaces)

    def __call__(self, element):
        return self._xpath(element)

    def __repr__(self):
        return "<%s %x for %r>" % (self.__class__.__name__, abs(id(self)), self.css)
