"""HTML support of krux: fragments parsed into HTML element classes."""
from krux import arbo

__all__ = ["HtmlElement", "fragment_fromstring", "html_parser"]


class HtmlElement(arbo.ElementBase):
    """An element of an HTML tree."""

    def drop_tag(self):
        """Removes the tag but keeps its text, children and tail in its place.

        ``<div>Hello <b>World!</b></div>`` with the ``b`` tag dropped becomes
        ``<div>Hello World!</div>``.
        """
        parent = self.getparent()
        if parent is None:
            raise ValueError("cannot drop the tag of an element without parent")
        previous = self.getprevious()

        def append_text(text):
            if previous is None:
                parent.text = (parent.text or "") + text
            else:
                previous.tail = (previous.tail or "") + text

        if self.text:
            append_text(self.text)
        if self.tail:
            if len(self):
                last = self[-1]
                last.tail = (last.tail or "") + self.tail
            elif self.text:
                # the text already moved to where the tail belongs: keep the order
                append_text(self.tail)
            else:
                append_text(self.tail)
        index = parent.index(self)
        self.tail = None
        parent[index:index + 1] = self[:]


html_parser = arbo.HTMLParser()
html_parser.set_element_class_lookup(arbo.ElementDefaultClassLookup(element=HtmlElement))

_WRAPPER = "div"
# elements the parser makes of a fragment's stray page tags: their content is the fragment's, not they
_PAGE_TAGS = ("html", "head", "body")


def _gather_fragment(container, wrapper):
    """Moves the parsed fragment into `container`: the wrapper's content, then whatever the fragment's own
    closing tags (</div>, </body>, </html>) made the parser put after the wrapper, in document order."""

    def add_text(text):
        if not text:
            return
        if len(container):
            container[-1].tail = (container[-1].tail or "") + text
        else:
            container.text = (container.text or "") + text

    def add_node(node):
        if node.tag in _PAGE_TAGS:
            tail = node.tail
            add_content(node)
            add_text(tail)
        else:
            container.append(node)  # with its tail

    def add_content(element):
        add_text(element.text)
        for child in list(element):
            add_node(child)

    add_content(wrapper)
    node = wrapper
    while node is not None:
        following = list(node.itersiblings())
        add_text(node.tail)
        for sibling in following:
            add_node(sibling)
        node = node.getparent()


def fragment_fromstring(html, create_parent=False, base_url=None, parser=None, **kw):
    """Parses an HTML fragment: text and elements without the surrounding page.

    With ``create_parent`` true (or a tag name), the content is returned inside a new element of
    that name ("div" for True); otherwise the fragment must be exactly one element, which is
    returned.
    """
    if not isinstance(html, (str, bytes)):
        raise TypeError("expected text or bytes, got %s" % type(html).__name__)
    if isinstance(html, bytes):
        html = html.decode("utf-8")
    if parser is None:
        parser = html_parser
    page = arbo.HTML("<html><body><%s>%s</%s></body></html>" % (_WRAPPER, html, _WRAPPER),
                     parser=parser, base_url=base_url)
    body = page.find("body")
    wrapper = body[0] if body is not None and len(body) else None
    container = parser.makeelement(create_parent if isinstance(create_parent, str) else _WRAPPER)
    if wrapper is not None:
        _gather_fragment(container, wrapper)
    if create_parent:
        return container
    children = list(container)
    if len(children) != 1 or (container.text or "").strip() or (children[0].tail or "").strip():
        raise arbo.ParserError("the fragment is not a single element (%d elements and text)" % len(children))
    element = children[0]
    element.tail = None
    return element
