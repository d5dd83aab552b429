"""The Python part of krux.html.diff: the token classes, the generators and the tree fix-up.

krux.html.diff calls _body once while it starts, with the function's code bound to the module's own
namespace: the names _body declares global are krux.html.diff's (and the functions among them look each
other up there at run time), as code written in the module itself would. ``native`` holds the native
functions, the matcher's base class and the ``__debug__`` flag read at import.
"""


def _body(native):
    # Values the functions below reach directly (closures, not module attributes).
    SequenceMatcher = native["SequenceMatcher"]
    html_escape = native["html_escape"]
    tag_name_of_chunk = native["tag_name_of_chunk"]
    mark_unbalanced = native["mark_unbalanced"]
    filter_matching_blocks = native["filter_matching_blocks"]
    valid_name = native["valid_name"]
    assertions = native["assertions"]

    global difflib, inspect, itertools, functools, operator, re, arbo, fragment_fromstring, defs
    global __all__, group_by_first_item, InsensitiveSequenceMatcher
    global default_markup, html_annotate, tokenize_annotated, html_annotate_merge_annotations
    global copy_annotations, compress_tokens, markup_serialize_tokens
    global htmldiff, htmldiff_tokens, expand_tokens, merge_insert, DEL_START, DEL_END, merge_delete
    global cleanup_delete, token, tag_token, href_token, tokenize, parse_html
    global _search_body, _search_end_body, _replace_ins_del, cleanup_html, split_trailing_whitespace
    global fixup_chunks, flatten_el, _find_words, split_words, _has_start_whitespace
    global start_tag, end_tag, is_word, is_end_tag, is_start_tag
    global fixup_ins_del_tags, serialize_html_fragment, _merge_element_contents

    # ---- the matcher ---------------------------------------------------------------------------

    class InsensitiveSequenceMatcher(SequenceMatcher):
        """
    Acts like SequenceMatcher, but tries not to find very small equal
    blocks amidst large spans of changes
    """
        __module__ = "krux.html.diff"

        def get_matching_blocks(self):
            return filter_matching_blocks(self, SequenceMatcher.get_matching_blocks(self))

        def __init_subclass__(cls, **kwargs):
            raise TypeError("type 'krux.html.diff.InsensitiveSequenceMatcher' is not an acceptable base type")

    matcher_class = InsensitiveSequenceMatcher

    try:
        from krux.html import _difflib as difflib
        import inspect
        if inspect.isfunction(difflib.get_close_matches):
            raise ImportError("Embedded difflib is not compiled to a fast binary, using the stdlib instead.")
    except ImportError:
        import difflib

    import itertools
    import functools
    import operator
    import re
    from krux import arbo
    from krux.html import fragment_fromstring
    from krux.html import defs

    # The children of an element as the main module's element class has them, for every element class
    # alike: an objectified element iterates over (and counts) itself and its same-tag siblings instead.
    element_class = arbo._Element

    def children_of(el):
        return element_class.__iter__(el) if isinstance(el, element_class) else iter(el)

    def has_children(el):
        return (element_class.__len__(el) if isinstance(el, element_class) else len(el)) != 0

    __all__ = ["html_annotate", "htmldiff"]
    group_by_first_item = functools.partial(itertools.groupby, key=operator.itemgetter(0))

    # ---- annotation ---------------------------------------------------------------------------

    def default_markup(text, version):
        if type(version) is not str:
            if version is None:
                raise TypeError("cannot pass None into a C function argument that is declared 'not None'")
            raise TypeError("Expected str, got %.200s" % type(version).__name__)
        return '<span title="' + html_escape(version) + '">' + str(text) + "</span>"

    def html_annotate(doclist, markup=default_markup):
        """
    doclist should be ordered from oldest to newest, like::

        >>> version1 = 'Hello World'
        >>> version2 = 'Goodbye World'
        >>> print(html_annotate([(version1, 'version 1'),
        ...                      (version2, 'version 2')]))
        <span title="version 2">Goodbye</span> <span title="version 1">World</span>

    The documents must be *fragments* (str/UTF8 or unicode), not
    complete documents.

    The markup argument is a function to markup the spans of words.
    This function is called like markup('Hello', 'version 2'), and
    returns HTML.  The first argument is text and never includes any
    markup.  The default uses a span with a title:

        >>> print(default_markup('Some Text', 'by Joe'))
        <span title="by Joe">Some Text</span>
    """
        tokenlist = [tokenize_annotated(doc, version) for doc, version in doclist]
        cur_tokens = tokenlist[0]
        for tokens in tokenlist[1:]:
            html_annotate_merge_annotations(cur_tokens, tokens)
            cur_tokens = tokens
        cur_tokens = compress_tokens(cur_tokens)
        result = markup_serialize_tokens(cur_tokens, markup)
        return "".join(result).strip()

    def tokenize_annotated(doc, annotation):
        """Tokenize a document and add an annotation attribute to each token
    """
        tokens = tokenize(doc, include_hrefs=False)
        for tok in tokens:
            tok.annotation = annotation
        return tokens

    def html_annotate_merge_annotations(tokens_old, tokens_new):
        """Merge the annotations from tokens_old into tokens_new, when the
    tokens in the new document already existed in the old document.
    """
        s = matcher_class(a=tokens_old, b=tokens_new)
        commands = s.get_opcodes()
        for command, i1, i2, j1, j2 in commands:
            if command == "equal":
                copy_annotations(tokens_old[i1:i2], tokens_new[j1:j2])

    def copy_annotations(src, dest):
        """
    Copy annotations from the tokens listed in src to the tokens in dest
    """
        if assertions:
            assert len(src) == len(dest)
        for src_tok, dest_tok in zip(src, dest):
            dest_tok.annotation = src_tok.annotation

    def compress_tokens(tokens):
        """
    Combine adjacent tokens when there is no HTML between the tokens,
    and they share an annotation
    """
        result = [tokens[0]]
        for tok in tokens[1:]:
            if not tok.pre_tags and not result[-1].post_tags and result[-1].annotation == tok.annotation:
                compress_merge_back(result, tok)
            else:
                result.append(tok)
        return result

    def compress_merge_back(tokens, tok):
        last = tokens[-1]
        if type(last) is not token or type(tok) is not token:
            tokens.append(tok)
        else:
            text = last + last.trailing_whitespace + tok
            merged = token(text, pre_tags=last.pre_tags, post_tags=tok.post_tags,
                           trailing_whitespace=tok.trailing_whitespace)
            merged.annotation = last.annotation
            tokens[-1] = merged

    def markup_serialize_tokens(tokens, markup_func):
        """
    Serialize the list of tokens into a list of text chunks, calling
    markup_func around text to add annotations.
    """
        for tok in tokens:
            yield from tok.pre_tags
            html = tok.html()
            yield markup_func(html, tok.annotation) + tok.trailing_whitespace
            yield from tok.post_tags

    # ---- the diff ------------------------------------------------------------------------------

    def htmldiff(old_html, new_html):
        """ Do a diff of the old and new document.  The documents are HTML
    *fragments* (str/UTF8 or unicode), they are not complete documents
    (i.e., no <html> tag).

    Returns HTML with <ins> and <del> tags added around the
    appropriate text.

    Markup is generally ignored, with the markup from new_html
    preserved, and possibly some markup from old_html (though it is
    considered acceptable to lose some of the old markup).  Only the
    words in the HTML are diffed.  The exception is <img> tags, which
    are treated like words, and the href attribute of <a> tags, which
    are noted inside the tag itself when there are changes.
    """
        old_html_tokens = tokenize(old_html)
        new_html_tokens = tokenize(new_html)
        result = htmldiff_tokens(old_html_tokens, new_html_tokens)
        # a failure to join is raised to the caller: never an empty diff in place of the real one
        result = "".join(result).strip()
        return fixup_ins_del_tags(result)

    def htmldiff_tokens(html1_tokens, html2_tokens):
        """ Does a diff on the tokens themselves, returning a list of text
    chunks (not tokens).
    """
        s = matcher_class(a=html1_tokens, b=html2_tokens)
        commands = s.get_opcodes()
        result = []
        for command, i1, i2, j1, j2 in commands:
            if command == "equal":
                # a link target and a word of the same text compare equal, but an equal run shows the
                # one and hides the other: each stretch of such pairs is written as the insertion of the new
                # tokens and the deletion of the old ones, so that neither side loses or gains a word
                old_run, new_run = html1_tokens[i1:i2], html2_tokens[j1:j2]

                def mixed(i):
                    return old_run[i].hide_when_equal != new_run[i].hide_when_equal

                start = 0
                while start < len(new_run):
                    kind, end = mixed(start), start + 1
                    while end < len(new_run) and mixed(end) == kind:
                        end += 1
                    if not kind:
                        result.extend(expand_tokens(new_run[start:end], equal=True))
                    else:
                        merge_insert(expand_tokens(new_run[start:end]), result)
                        merge_delete(expand_tokens(old_run[start:end]), result)
                    start = end
                continue
            if command == "insert" or command == "replace":
                merge_insert(expand_tokens(html2_tokens[j1:j2]), result)
            if command == "delete" or command == "replace":
                merge_delete(expand_tokens(html1_tokens[i1:i2]), result)
        cleanup_delete(result)
        return result

    def expand_tokens(tokens, equal=False):
        """Given a list of tokens, return a generator of the chunks of
    text for the data in the tokens.
    """
        for tok in tokens:
            yield from tok.pre_tags
            if not equal or not tok.hide_when_equal:
                yield tok.html() + tok.trailing_whitespace
            yield from tok.post_tags

    def check_doc(doc):
        if type(doc) is not list:
            raise TypeError("Argument 'doc' has incorrect type (expected list, got %.200s)" % type(doc).__name__)

    def merge_insert(ins_chunks, doc):
        """ doc is the already-handled document (as a list of text chunks);
    here we add <ins>ins_chunks</ins> to the end of that.  """
        check_doc(doc)
        for balanced, marked_chunks in group_by_first_item(mark_unbalanced(ins_chunks)):
            chunks = []
            for pair in marked_chunks:
                if type(pair) is not tuple:
                    raise TypeError("Expected tuple, got %.200s" % type(pair).__name__)
                chunks.append(pair[1])
            if balanced == "b":
                # after a deletion's end marker (a run of changed links, then an insertion) the text before
                # the marker gets its blank when the deletion is cleaned up
                if doc and doc[-1] is not DEL_END and not doc[-1].endswith(" "):
                    doc[-1] += " "
                doc.append("<ins>")
                doc.extend(chunks)
                if doc[-1].endswith(" "):
                    doc[-1] = doc[-1][:-1]
                doc.append("</ins> ")
            else:
                doc.extend(chunks)

    class DEL_START:
        pass

    class DEL_END:
        pass

    def merge_delete(del_chunks, doc):
        """ Adds the text chunks in del_chunks to the document doc (another
    list of text chunks) with marker to show it is a delete.
    cleanup_delete later resolves these markers into <del> tags."""
        check_doc(doc)
        doc.append(DEL_START)
        doc.extend(del_chunks)
        doc.append(DEL_END)

    cleanup_delete = native["cleanup_delete"]

    # ---- tokens -------------------------------------------------------------------------------

    class token(str):
        """ Represents a diffable token, generally a word that is displayed to
    the user.  Opening tags are attached to this token when they are
    adjacent (pre_tags) and closing tags that follow the word
    (post_tags).  Some exceptions occur when there are empty tags
    adjacent to a word, so there may be close tags in pre_tags, or
    open tags in post_tags.

    We also keep track of whether the word was originally followed by
    whitespace, even though we do not want to treat the word as
    equivalent to a similar word that does not have a trailing
    space."""

        hide_when_equal = False

        def __new__(cls, text, pre_tags=None, post_tags=None, trailing_whitespace=""):
            obj = str.__new__(cls, text)
            obj.pre_tags = pre_tags if pre_tags is not None else []
            obj.post_tags = post_tags if post_tags is not None else []
            obj.trailing_whitespace = trailing_whitespace
            return obj

        def __repr__(self):
            return "token(" + str.__repr__(self) + ", " + repr(self.pre_tags) + ", " + \
                repr(self.post_tags) + ", " + repr(self.trailing_whitespace) + ")"

        def html(self):
            return str(self)

    class tag_token(token):
        """ Represents a token that is actually a tag.  Currently this is just
    the <img> tag, which takes up visible space just like a word but
    is only represented in a document by a tag.  """

        def __new__(cls, tag, data, html_repr, pre_tags=None, post_tags=None, trailing_whitespace=""):
            obj = token.__new__(cls, str(type) + ": " + str(data), pre_tags=pre_tags, post_tags=post_tags,
                                trailing_whitespace=trailing_whitespace)
            obj.tag = tag
            obj.data = data
            obj.html_repr = html_repr
            return obj

        def __repr__(self):
            return ("tag_token(" + str(self.tag) + ", " + str(self.data) + ", html_repr=" + str(self.html_repr) +
                    ", pre_tags=" + repr(self.pre_tags) + ", post_tags=" + repr(self.post_tags) +
                    ", trailing_whitespace=" + repr(self.trailing_whitespace) + ")")

        def html(self):
            return self.html_repr

    class href_token(token):
        """ Represents the href in an anchor tag.  Unlike other words, we only
    show the href when it changes.  """

        hide_when_equal = True

        def html(self):
            # the link target is attribute text: escaped, so that it can never come out as markup
            return " Link: %s" % html_escape(str(self))

    for cls in (DEL_START, DEL_END, token, tag_token, href_token):
        cls.__module__ = "krux.html.diff"

    # ---- tokenizing ---------------------------------------------------------------------------

    def tokenize(html, include_hrefs=True):
        """
    Parse the given HTML and returns token objects (words with attached tags).

    This parses only the content of a page; anything in the head is
    ignored, and the <head> and <body> elements are themselves
    optional.  The content is then parsed by krux, which ensures the
    validity of the resulting parsed document (though krux may make
    incorrect guesses when the markup is particular bad).

    <ins> and <del> tags are also eliminated from the document, as
    that gets confusing.

    If include_hrefs is true, then the href attribute of <a> tags is
    included as a special kind of diffable token."""
        if arbo.iselement(html):
            body_el = html
        else:
            body_el = parse_html(html, cleanup=True)
        chunks = flatten_el(body_el, skip_tag=True, include_hrefs=include_hrefs)
        return fixup_chunks(chunks)

    def parse_html(html, cleanup=True):
        """
    Parses an HTML fragment, returning a krux element.  Note that the HTML will be
    wrapped in a <div> tag that was not in the original document.

    If cleanup is true, make sure there's no <head> or <body>, and get
    rid of any <ins> and <del> tags.
    """
        if cleanup:
            html = cleanup_html(html)
        return fragment_fromstring(html, create_parent=True)

    _search_body = re.compile(r"<body.*?>", re.I | re.S).search
    _search_end_body = re.compile(r"</body.*?>", re.I | re.S).search
    _replace_ins_del = re.compile(r"</?(ins|del).*?>", re.I | re.S).sub

    def cleanup_html(html):
        """ This 'cleans' the HTML, meaning that any page structure is removed
    (only the contents of <body> are used, if there is any <body).
    Also <ins> and <del> tags are removed.  """
        match = _search_body(html)
        if match:
            html = html[match.end():]
            # the body's end tag ends a page's content; in a fragment without a body, an end tag of one
            # is stray and the content after it stays (as the parser keeps it)
            match = _search_end_body(html)
            if match:
                html = html[:match.start()]
        return _replace_ins_del("", html)

    def split_trailing_whitespace(word):
        """
    This function takes a word, such as 'test\n\n' and returns ('test','\n\n')
    """
        stripped_length = len(word.rstrip())
        return word[0:stripped_length], word[stripped_length:]

    def fixup_chunks(chunks):
        """
    This function takes a list of chunks and produces a list of tokens.
    """
        tag_accum = []
        cur_word = None
        result = []
        for chunk in chunks:
            if isinstance(chunk, tuple):
                if chunk[0] == "img" or chunk[0] in raw_text_tags:
                    src = chunk[1]
                    tag, trailing_whitespace = split_trailing_whitespace(chunk[2])
                    cur_word = tag_token(chunk[0], src, html_repr=tag, pre_tags=tag_accum,
                                         trailing_whitespace=trailing_whitespace)
                    tag_accum = []
                    result.append(cur_word)
                elif chunk[0] == "href":
                    href = chunk[1]
                    cur_word = href_token(href, pre_tags=tag_accum, trailing_whitespace=" ")
                    tag_accum = []
                    result.append(cur_word)
                continue
            if is_word(chunk):
                chunk, trailing_whitespace = split_trailing_whitespace(chunk)
                cur_word = token(chunk, pre_tags=tag_accum, trailing_whitespace=trailing_whitespace)
                tag_accum = []
                result.append(cur_word)
            elif is_start_tag(chunk):
                tag_accum.append(chunk)
            elif is_end_tag(chunk):
                if tag_accum:
                    tag_accum.append(chunk)
                else:
                    if assertions:
                        assert cur_word, (
                            "Weird state, cur_word=%r, result=%r, chunks=%r of %r"
                            % (cur_word, result, chunk, chunks))
                    cur_word.post_tags.append(chunk)
            else:
                assert False
        if not result:
            return [token("", pre_tags=tag_accum)]
        result[-1].post_tags.extend(tag_accum)
        return result

    # ---- flattening ---------------------------------------------------------------------------

    empty_tags = defs.empty_tags
    if empty_tags is not None and type(empty_tags) is not frozenset:
        raise TypeError("Expected frozenset, got %.200s" % type(empty_tags).__name__)
    block_tags = frozenset([
        "address", "blockquote", "center", "dir", "div", "dl", "fieldset", "form", "h1", "h2", "h3", "h4",
        "h5", "h6", "hr", "isindex", "menu", "noframes", "noscript", "ol", "p", "pre", "table", "ul"])
    block_container_tags = frozenset([
        "dd", "dt", "frameset", "li", "tbody", "td", "tfoot", "th", "thead", "tr"])
    block_tag_list = tuple(sorted(block_tags | block_container_tags))
    raw_text_tags = frozenset(["script", "style"])  # the HTML parser reads their content as plain text
    # the balance marking takes a script or style token (a whole element) as balanced, like a void tag
    native["empty_tags"](empty_tags if empty_tags is None else empty_tags | raw_text_tags)

    def flatten_el(el, include_hrefs, skip_tag=False):
        """ Takes a krux element el, and generates all the text chunks for
    that tag.  Each start tag is a chunk, each word is a chunk, and each
    end tag is a chunk.

    If skip_tag is true, then the outermost container tag is
    not returned (just its contents)."""
        if isinstance(el, element_class) and isinstance(el.tag, str):
            return _flatten_walked(el, include_hrefs, skip_tag)
        return _flatten_nested(el, include_hrefs, skip_tag)

    # what the end event of an element started in _flatten_walked gives
    _END_NOTHING, _END_TAIL, _END_TAG = 0, 1, 2

    def _flatten_walked(el, include_hrefs, skip_tag):
        # flatten_el over the main module's tree by one depth-first walk (iterwalk), so that an element whose
        # making moves it, deep in the tree, to a place the walk has passed comes once, with its subtree, where
        # it was met; the walk holds the element it gave last, so that code run for its chunks (the consumer's,
        # or start_tag's) that moves it does the same; the chunks are those of _flatten_nested
        walk = arbo._HoldingIterwalk(el, events=("start", "end", "comment", "pi"))
        ends = []  # per open element, what its end gives: _END_NOTHING, _END_TAIL or _END_TAG
        for event, e in walk:
            if event == "end":
                end = ends.pop()
                if end == _END_TAG:
                    if e.tag == "a" and e.get("href") and include_hrefs:
                        yield ("href", e.get("href"))
                    if ends or not skip_tag:
                        yield end_tag(e)
                if end and (ends or not skip_tag):
                    for word in split_words(e.tail):
                        yield html_escape(word)
                continue
            outer = not ends and skip_tag  # the outermost element, its tags left out
            tag = e.tag
            if not isinstance(tag, str) or not valid_name(tag) or not _html_tag_name(tag):
                # comments, processing instructions, entities and elements whose name is no name carry no
                # markup here: an element's words and children flow on, and the tail of each
                if isinstance(tag, str):
                    for word in split_words(e.text):
                        yield html_escape(word)
                if event != "start":
                    if not outer:
                        for word in split_words(e.tail):
                            yield html_escape(word)
                    continue
                ends.append(_END_TAIL)
                continue
            if not outer and tag in raw_text_tags:
                # a script or style keeps its text as written when the result is parsed again, markup and
                # all: the whole element is one token, so that no ins or del markup can land inside it
                html = arbo.tostring(e, method="html", encoding="unicode", with_tail=False)
                yield (tag, html, html + (" " if e.tail and _has_start_whitespace(e.tail) else ""))
                for word in split_words(e.tail):
                    yield html_escape(word)
                walk.skip_subtree()
                ends.append(_END_NOTHING)
                continue
            if not outer:
                if tag == "img":
                    yield ("img", e.get("src"), start_tag(e))
                else:
                    yield start_tag(e)
            if tag in empty_tags and not e.text and not has_children(e) and not e.tail:
                walk.skip_subtree()
                ends.append(_END_NOTHING)
                continue
            for word in split_words(e.text):
                yield html_escape(word)
            ends.append(_END_TAG)

    def _flatten_nested(el, include_hrefs, skip_tag=False):
        # flatten_el over elements of other kinds, level by level
        tag = el.tag
        if not isinstance(tag, str) or not valid_name(tag) or not _html_tag_name(tag):
            # comments, processing instructions, entities and elements whose name is no name carry no
            # markup here: an element's words and children flow on, and the tail of each
            if isinstance(tag, str):
                for word in split_words(el.text):
                    yield html_escape(word)
                for child in children_of(el):
                    yield from flatten_el(child, include_hrefs)
            if not skip_tag:
                for word in split_words(el.tail):
                    yield html_escape(word)
            return
        if not skip_tag and el.tag in raw_text_tags:
            # a script or style keeps its text as written when the result is parsed again, markup and
            # all: the whole element is one token, so that no ins or del markup can land inside it
            html = arbo.tostring(el, method="html", encoding="unicode", with_tail=False)
            yield (el.tag, html, html + (" " if el.tail and _has_start_whitespace(el.tail) else ""))
            for word in split_words(el.tail):
                yield html_escape(word)
            return
        if not skip_tag:
            if el.tag == "img":
                yield ("img", el.get("src"), start_tag(el))
            else:
                yield start_tag(el)
        if el.tag in empty_tags and not el.text and not has_children(el) and not el.tail:
            return
        for word in split_words(el.text):
            yield html_escape(word)
        for child in children_of(el):
            yield from flatten_el(child, include_hrefs)
        if el.tag == "a" and el.get("href") and include_hrefs:
            yield ("href", el.get("href"))
        if not skip_tag:
            yield end_tag(el)
            for word in split_words(el.tail):
                yield html_escape(word)

    _find_words = re.compile(r"\S+(?:\s+|$)", re.U).findall
    # what the HTML parser reads as a tag name after "<" (anything else there is text to it)
    _html_tag_name = re.compile(r"[A-Za-z][A-Za-z0-9:_.-]*\Z").match

    def split_words(text):
        """ Splits some text into words. Includes trailing whitespace
    on each word when appropriate.  """
        if not text or not text.strip():
            return []
        return _find_words(text)

    _has_start_whitespace = re.compile(r"^[ \t\n\r]").match

    def start_tag(el):
        """
    The text representation of the start tag for a tag.
    """
        # attributes whose name is no name are left out: they could only come out as broken markup
        return "<%s%s>" % (el.tag, "".join(
            [' %s="%s"' % (name, html_escape(value)) for name, value in el.attrib.items() if valid_name(name)]))

    def end_tag(el):
        """ The text representation of an end tag for a tag.  Includes
    trailing whitespace when appropriate.  """
        tail = el.tail
        if tail and _has_start_whitespace(tail):
            extra = " "
        else:
            extra = ""
        return "</%s>%s" % (el.tag, extra)

    def is_word(tok):
        return not tok.startswith("<")

    def is_end_tag(tok):
        return tok.startswith("</")

    def is_start_tag(tok):
        return tok.startswith("<") and not tok.startswith("</")

    # ---- ins/del fix-up -----------------------------------------------------------------------

    def fixup_ins_del_tags(html):
        """ Given an html string, move any <ins> or <del> tags inside of any
    block-level elements, e.g. transform <ins><p>word</p></ins> to
    <p><ins>word</ins></p> """
        doc = parse_html(html, cleanup=False)
        _fixup_ins_del_tags(doc)
        return serialize_html_fragment(doc, skip_outer=True)

    def serialize_html_fragment(el, skip_outer=False):
        """ Serialize a single krux element as HTML.  The serialized form
    includes the elements tail.

    If skip_outer is true, then don't serialize the outermost tag
    """
        if assertions:
            assert not isinstance(el, str), (
                "You should pass in an element, not a string like %r" % el)
        html = arbo.tostring(el, method="html", encoding="unicode")
        if skip_outer:
            html = html[html.find(">") + 1:]
            html = html[:html.rfind("<")]
            return html.strip()
        return html

    def _fixup_ins_del_tags(doc):
        for el in list(doc.iter("ins", "del")):
            if not _contains_block_level_tag(el):
                continue
            _move_el_inside_block(el, tag=el.tag)
            el.drop_tag()

    def _contains_block_level_tag(el):
        for el in el.iter(*block_tag_list):
            return True
        return False

    def _move_el_inside_block(el, tag):
        makeelement = el.makeelement
        for block_level_el in el.iter(*block_tag_list):
            if block_level_el is not el:
                break
        else:
            children_tag = makeelement(tag)
            children_tag.text = el.text
            el.text = None
            children_tag.extend(iter(el))
            el[:] = [children_tag]
            return
        for child in list(el):
            if _contains_block_level_tag(child):
                _move_el_inside_block(child, tag)
                if child.tail:
                    tail_tag = makeelement(tag)
                    tail_tag.text = child.tail
                    child.tail = None
                    child.addnext(tail_tag)
            else:
                child_tag = makeelement(tag)
                el.replace(child, child_tag)
                child_tag.append(child)
        if el.text:
            text_tag = makeelement(tag)
            text_tag.text = el.text
            el.text = None
            el.insert(0, text_tag)

    def _merge_element_contents(el):
        """
    Removes an element, but merges its contents into its place, e.g.,
    given <p>Hi <i>there!</i></p>, if you remove the <i> element you get
    <p>Hi there!</p>
    """
        parent = el.getparent()
        text = el.text
        tail = el.tail
        if tail:
            if not len(el):
                text = (text or "") + tail
            else:
                el[-1].tail = (el[-1].tail or "") + tail
        index = parent.index(el)
        if text:
            previous = el.getprevious()
            if previous is None:
                parent.text = (parent.text or "") + text
            else:
                previous.tail = (previous.tail or "") + text
        parent[index:index + 1] = el.getchildren()

    InsensitiveSequenceMatcher.threshold = 2
