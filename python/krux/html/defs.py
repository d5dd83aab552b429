"""Tag name sets of HTML."""

# Elements that never have content in HTML: written as a start tag alone.
empty_tags = frozenset([
    "area", "base", "basefont", "br", "col", "embed", "frame", "hr", "img", "input", "isindex",
    "keygen", "link", "meta", "param", "source", "track", "wbr",
])
