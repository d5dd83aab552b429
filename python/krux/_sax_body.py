"""The Python part of krux.sax: SaxError and the tree-building content handler, ordinary Python classes.

krux.sax calls _body once while it starts, with the function's code bound to krux.sax's own namespace: the
names _body declares global are krux.sax's, and the code reads the names krux.sax has set by then (arbo,
ContentHandler, ElementTree, SubElement, ProcessingInstruction, _GenericAlias) from there at run time, as
code written in the module itself would.
"""


def _body():
    global _last_child, _add_text, SaxError, ElementTreeContentHandler
    def _last_child(element):
        """The element's last child, or None: an objectified element indexes its same-tag siblings, so the
    main module's indexing is used for its elements."""
        try:
            return arbo._Element.__getitem__(element, -1) if isinstance(element, arbo._Element) else element[-1]
        except IndexError:
            return None


    def _add_text(node, field, data):
        """Appends data to the node's text or tail, through the main module's field for its elements (an
    objectified element refuses text written as an attribute)."""
        if isinstance(node, arbo._Element):
            descriptor = getattr(arbo._Element, field)
            descriptor.__set__(node, (descriptor.__get__(node) or '') + data)
        else:
            setattr(node, field, (getattr(node, field) or '') + data)


    class SaxError(arbo.KruxError):
        """General SAX error.
    """
        __module__ = "krux.sax"


    class ElementTreeContentHandler(ContentHandler):
        """Build an krux ElementTree from SAX events.
    """
        __module__ = "krux.sax"

        def __init__(self, makeelement=None):
            ContentHandler.__init__(self)
            self._root = None
            self._root_siblings = []
            self._element_stack = []
            self._default_ns = None
            self._ns_mapping = {None: [None]}
            self._new_mappings = {}
            if makeelement is None:
                makeelement = arbo.Element
            self._makeelement = makeelement

        def _get_arbo(self):
            "Contains the generated ElementTree after parsing is finished."
            return ElementTree(self._root)

        arbo = property(_get_arbo, doc=_get_arbo.__doc__)

        def setDocumentLocator(self, locator):
            pass

        def startDocument(self):
            pass

        def endDocument(self):
            pass

        def startPrefixMapping(self, prefix, uri):
            if uri or prefix is not None:
                self._new_mappings[prefix] = uri
            # else xmlns="" undeclares the default namespace: no map can say that, and elements in no
            # namespace are written with xmlns="" where they need it
            try:
                self._ns_mapping[prefix].append(uri)
            except KeyError:
                self._ns_mapping[prefix] = [uri]
            if prefix is None:
                self._default_ns = uri

        def endPrefixMapping(self, prefix):
            ns_uri_list = self._ns_mapping[prefix]
            # checked first: an unmatched end leaves the mappings as they were
            if len(ns_uri_list) < (2 if prefix is None else 1):
                raise IndexError("no mapping of prefix %r to end" % (prefix,))
            ns_uri_list.pop()
            if prefix is None:
                self._default_ns = ns_uri_list[-1]

        def _buildTag(self, ns_name_tuple):
            ns_uri, local_name = ns_name_tuple
            if ns_uri:
                el_tag = "{%s}%s" % ns_name_tuple
            elif self._default_ns:
                el_tag = "{%s}%s" % (self._default_ns, local_name)
            else:
                el_tag = local_name
            return el_tag

        def startElementNS(self, ns_name, qname, attributes=None):
            el_name = self._buildTag(ns_name)
            if attributes:
                attrs = {}
                try:
                    iter_attributes = attributes.iteritems()
                except AttributeError:
                    iter_attributes = attributes.items()
                for name_tuple, value in iter_attributes:
                    if name_tuple[0]:
                        attr_name = "{%s}%s" % name_tuple
                    else:
                        attr_name = name_tuple[1]
                    attrs[attr_name] = value
            else:
                attrs = None
            element_stack = self._element_stack
            if self._root is None:
                element = self._root = self._makeelement(el_name, attrs, self._new_mappings)
                if self._root_siblings and hasattr(element, "addprevious"):
                    for sibling in self._root_siblings:
                        element.addprevious(sibling)
                del self._root_siblings[:]
            else:
                element = SubElement(element_stack[-1], el_name, attrs, self._new_mappings)
            element_stack.append(element)
            self._new_mappings.clear()

        def processingInstruction(self, target, data):
            pi = ProcessingInstruction(target, data)
            if self._root is None:
                self._root_siblings.append(pi)
            elif self._element_stack or not hasattr(self._root, "addnext"):
                self._element_stack[-1].append(pi)
            else:
                # after the root: it follows the root's last top-level sibling
                last = self._root
                while last.getnext() is not None:
                    last = last.getnext()
                last.addnext(pi)

        def endElementNS(self, ns_name, qname):
            element = self._element_stack.pop()
            el_tag = self._buildTag(ns_name)
            if el_tag != element.tag:
                raise SaxError("Unexpected element closed: " + el_tag)

        def startElement(self, name, attributes=None):
            if attributes:
                attributes = {(None, k): v for k, v in attributes.items()}
            self.startElementNS((None, name), name, attributes)

        def endElement(self, name):
            self.endElementNS((None, name), name)

        def characters(self, data):
            if not self._element_stack and self._root is not None and hasattr(self._root, "getnext"):
                # text after the root: the tail of the root or of the top-level node that follows it
                last = self._root
                while last.getnext() is not None:
                    last = last.getnext()
                _add_text(last, "tail", data)
                return
            last_element = self._element_stack[-1]
            last_child = _last_child(last_element)
            if last_child is None:
                _add_text(last_element, "text", data)
            else:
                _add_text(last_child, "tail", data)

        ignorableWhitespace = characters

        def __class_getitem__(cls, item):
            return _GenericAlias(cls, item)
