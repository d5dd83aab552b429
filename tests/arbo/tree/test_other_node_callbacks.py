"""Other code's node callbacks (Python through ctypes, the way a library beside krux installs them) run inside
krux's own edits and copies: with no guard of the document held, on documents at rest, and whatever they do
frees nothing that the work in progress still reads. Each case runs in a child interpreter of its own, since the
callbacks are the whole process's."""
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env

OTHER_CODE = '''
    import concurrent.futures, copy, ctypes, gc
    import krux.arbo as K
    libxml2 = ctypes.CDLL("libxml2.so.2")
    for setter in ("xmlDeregisterNodeDefault", "xmlRegisterNodeDefault"):
        getattr(libxml2, setter).restype = ctypes.c_void_p
        getattr(libxml2, setter).argtypes = [ctypes.c_void_p]
    ELEMENT = 1
    pool = concurrent.futures.ThreadPoolExecutor(1)
    armed, seen = [False], {}

    def node_type(node):
        # (an xmlNode's type follows its _private pointer)
        return ctypes.c_int.from_address(node + ctypes.sizeof(ctypes.c_void_p)).value

    def installed(setter, react, kind=ELEMENT):
        """Installs a callback with setter that calls react() at the first node of the kind (libxml2's node type)
        while armed; gives the callback and what it replaced."""
        @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        def callback(node):
            if armed[0] and node_type(node) == kind:
                armed[0] = False
                try:
                    seen["answer"] = react()
                except Exception as exc:
                    seen["answer"] = "%s: %s" % (type(exc).__name__, exc)
        return callback, getattr(libxml2, setter)(ctypes.cast(callback, ctypes.c_void_p))
'''


def run_child(body, timeout=120):
    script = textwrap.dedent(OTHER_CODE) + textwrap.dedent(body) + '\nprint("done", flush=True)\n'
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=child_env(),
                          timeout=timeout)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("done"), proc.stderr[-4000:]


# An edit that cuts subtrees no proxy holds out of root, which it frees: the deregistration callback runs for their
# nodes and waits for a pool thread's use of root. It runs once the edit is over and its guard given back: the
# pool thread goes on and sees root as the edit left it (the wait's time limit only catches a hang).
CUTTING_EDITS = {
    "clear": ("root.clear()", "<r/>"),
    "clear-keep-tail": ("root.clear(keep_tail=True)", "<r/>"),
    "slice-deleted": ("del root[:]", "<r/>"),
    "slice-assigned": ("root[:] = [K.Element('n')]", "<r><n/></r>"),
    "remove-all-but-one": ("[root.remove(c) for c in list(root)[1:]]", "<r><a><b/>t</a>u</r>"),
}
# (what the pool thread does, what it answers, root at the end)
OTHER_THREAD = {
    "serialises": ("lambda: K.tostring(root).decode()", "{after}", "{after}"),
    "adds-a-subelement": ("lambda: K.tostring(K.SubElement(root, 'x')).decode()", "<x/>", "{added}"),
}


@pytest.mark.threads
@pytest.mark.parametrize("other", OTHER_THREAD)
@pytest.mark.parametrize("edit", CUTTING_EDITS)
def test_freed_after_the_edit_lets_its_callback_wait_for_other_threads(edit, other):
    action, after = CUTTING_EDITS[edit]
    react, answer, final = OTHER_THREAD[other]
    added = after[:-len("</r>")] + "<x/></r>" if after != "<r/>" else "<r><x/></r>"
    run_child('''
        root = K.fromstring("<r>" + "<a><b/>t</a>u" * 50 + "</r>")
        callback, replaced = installed("xmlDeregisterNodeDefault",
                                       lambda: pool.submit(%(react)s).result(timeout=60))
        armed[0] = True
        %(action)s
        libxml2.xmlDeregisterNodeDefault(replaced)
        assert not armed[0], "the callback was not called"
        assert seen == {"answer": %(answer)r}, seen
        assert K.tostring(root).decode() == %(final)r, K.tostring(root)
    ''' % dict(react=react, action=action, answer=answer.format(after=after),
               final=final.format(after=after, added=added)))


# The same for the attributes and texts an edit frees (libxml2's node types: 2 an attribute, 3 a text), each at the
# first such node the edit frees
FREEING_EDITS = {
    "clear-attributes": ("root.clear()", 2, "<r/>"),
    "clear-texts": ("root.clear()", 3, "<r/>"),
    "attributes-cleared": ("root.attrib.clear()", 2, "<r>t<a/>u</r>"),
    "attribute-deleted": ("del root.attrib['k']", 2, '<r j="w">t<a/>u</r>'),
    "attribute-value-deleted": ("del root.attrib['k']", 3, '<r j="w">t<a/>u</r>'),
    "attribute-popped": ("root.attrib.pop('j')", 2, '<r k="v">t<a/>u</r>'),
    "attribute-stripped": ("K.strip_attributes(root, 'k')", 2, '<r j="w">t<a/>u</r>'),
    "text-dropped": ("root.text = None", 3, '<r k="v" j="w"><a/>u</r>'),
    "tail-dropped": ("root[0].tail = None", 3, '<r k="v" j="w">t<a/></r>'),
    "tail-replaced": ("root[0].tail = 'q'", 3, '<r k="v" j="w">t<a/>q</r>'),
    "children-deleted": ("del root[:]", 3, '<r k="v" j="w">t</r>'),
}


@pytest.mark.threads
@pytest.mark.parametrize("edit", FREEING_EDITS)
def test_attributes_and_texts_freed_after_the_edit(edit):
    action, kind, after = FREEING_EDITS[edit]
    run_child('''
        root = K.fromstring('<r k="v" j="w">t<a/>u</r>')
        callback, replaced = installed("xmlDeregisterNodeDefault",
                                       lambda: pool.submit(lambda: K.tostring(root).decode()).result(timeout=60),
                                       %(kind)d)
        armed[0] = True
        %(action)s
        libxml2.xmlDeregisterNodeDefault(replaced)
        assert not armed[0], "the callback was not called"
        assert seen == {"answer": %(after)r}, seen
        assert K.tostring(root).decode() == %(after)r, K.tostring(root)
    ''' % dict(action=action, kind=kind, after=after))


# A copy whose register callback (called for each node the copy makes) clears what is being copied, or frees the
# whole tree: the copy reads nothing freed (AddressSanitizer) and is whole, since the callback runs for the copy's
# nodes once the copy is made; the callback is called for every element of it.
COPIES = {
    "deepcopy": ("copy.deepcopy(el)", "K.tostring(made)"),
    "copy": ("copy.copy(el)", "K.tostring(made)"),
    "tree-deepcopy": ("copy.deepcopy(el.getroottree())", "K.tostring(made.getroot())"),
    "subelement-deepcopy": ("copy.deepcopy(el[3])", "K.tostring(made)"),
}
CALLBACK_EDITS = {
    "clears-the-source": "el.clear()",
    "removes-its-children": "del el[:]",
    "drops-the-tail": "el[3].tail = None",
}


@pytest.mark.parametrize("edit", CALLBACK_EDITS)
@pytest.mark.parametrize("copying", COPIES)
def test_a_copy_whose_callback_edits_the_source_is_whole(copying, edit):
    make, text = COPIES[copying]
    run_child('''
        el = K.fromstring("<r>" + "<a n='1'><b/>t</a>u" * 50 + "</r>")
        made = %(make)s
        before = %(text)s
        made = None
        elements, calls = [0], [0]

        def react():
            %(edit)s

        @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        def callback(node):
            if node_type(node) == ELEMENT:
                elements[0] += 1
                if elements[0] == 3:
                    react()
        replaced = libxml2.xmlRegisterNodeDefault(ctypes.cast(callback, ctypes.c_void_p))
        made = %(make)s
        libxml2.xmlRegisterNodeDefault(replaced)
        assert %(text)s == before, %(text)s
        assert elements[0] >= len(list(made.iter() if hasattr(made, "iter") else made.getroot().iter()))
    ''' % dict(make=make, text=text, edit=CALLBACK_EDITS[edit]))


# Copies made in several pieces (the document, then its root's subtree read under the source's read, without the
# GIL): other code's register callback hears of their nodes once the copy is whole, with the source's read given
# back, so that the callback may hand work on the source to another thread and wait for it.
PIECEWISE_COPIES = {
    "xml-schema": ('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="r">'
                   '<xs:complexType><xs:sequence><xs:element name="a" minOccurs="0"/></xs:sequence>'
                   '</xs:complexType></xs:element></xs:schema>',
                   "K.XMLSchema(source)", "made.validate(K.XML('<r><a/></r>'))"),
    "xslt": ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
             '<xsl:template match="/"><o><xsl:copy-of select="."/></o></xsl:template></xsl:stylesheet>',
             "K.XSLT(source)", "K.tostring(made(K.XML('<r/>')).getroot()) == b'<o><r/></o>'"),
}
POOL_ACTS = {
    "edit": ("K.SubElement(source, 'x').tag", "x"),
    "serialise": ("len(K.tostring(source)) > 0", True),
}


@pytest.mark.threads
@pytest.mark.parametrize("act", POOL_ACTS)
@pytest.mark.parametrize("copying", PIECEWISE_COPIES)
def test_a_copy_made_in_pieces_reports_its_nodes_once_whole(copying, act):
    text, make, check = PIECEWISE_COPIES[copying]
    action, answer = POOL_ACTS[act]
    run_child('''
        source = K.XML(%(text)r)
        elements = [0]

        @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        def callback(node):
            if node_type(node) == ELEMENT:
                elements[0] += 1
                if elements[0] == 3:
                    try:
                        seen["answer"] = pool.submit(lambda: %(action)s).result(60)  # (the limit catches a hang)
                    except Exception as exc:
                        seen["answer"] = "%%s: %%s" %% (type(exc).__name__, exc)
        replaced = libxml2.xmlRegisterNodeDefault(ctypes.cast(callback, ctypes.c_void_p))
        made = %(make)s
        libxml2.xmlRegisterNodeDefault(replaced)
        assert seen == {"answer": %(answer)r}, seen
        assert %(check)s
    ''' % dict(text=text, make=make, check=check, action=action, answer=answer), timeout=240)
