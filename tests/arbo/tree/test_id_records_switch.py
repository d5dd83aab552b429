"""libxml2 calls its node callbacks only while some document holds an ID record: the deregistration callback that
drops a freed attribute's record must still see every such attribute, however the first record came and on
whichever thread. Each case runs in a child interpreter of its own, where no other test's document holds the
switch on."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import build_only_module, child_env

kruxtest = build_only_module("_kruxtest")

PRELUDE = textwrap.dedent('''
    import copy, gc, threading
    import krux.arbo as K
    import _kruxaudit as audit
    import _kruxtest as T
    XML_ID = "{http://www.w3.org/XML/1998/namespace}id"
    audit.audit_on_free(True)

    def looked():
        return T.node_callbacks()[0]

    def quiet():
        gc.collect()
        reports = audit.freed_reports()
        assert reports == [], reports

    def found(root, key):
        return [e.get("n") for e in root.xpath("id($k)", k=key)]

    def as_fresh(root, key, html=False):
        text = K.tostring(root, method="html" if html else "xml")
        fresh = K.HTML(text) if html else K.fromstring(text)
        assert found(root, key) == found(fresh, key), (found(root, key), found(fresh, key), text)

    assert not looked(), "no document holds a record yet"
''')


def run_child(body):
    script = PRELUDE + textwrap.dedent(body) + '\nprint("done")\n'
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=child_env(),
                          timeout=300)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("done"), proc.stderr[-4000:]


@pytest.fixture(autouse=True)
def switchable():
    if not kruxtest.node_callbacks()[1]:
        pytest.skip("this libxml2's switch of its node callbacks is not known: the callbacks stay on")


DTD_ID = '<!DOCTYPE r [<!ATTLIST a id ID #IMPLIED>]>'

# How a document gets its first record: (make the document's root, whose first child carries the ID attribute;
# its name; the key id() finds it by, or None where its value has blanks; HTML). The blanks of some values
# give a key that libxml2's own removal does not look under: only the deregistration callback finds those.
FIRST_RECORDS = {
    "parse-xml-id": ('K.fromstring(\'<r><a n="1" xml:id="k"><b/></a><c/></r>\')', "XML_ID", "k", False),
    "parse-dtd-id": ('K.fromstring(\'%s<r><a n="1" id=" k  x "><b/></a><c/></r>\')' % DTD_ID, '"id"', None, False),
    "set-xml-id": ('(lambda r: (r[0].set(XML_ID, "k"), r)[1])(K.fromstring(\'<r><a n="1"><b/></a><c/></r>\'))',
                   "XML_ID", "k", False),
    "set-dtd-id": ('(lambda r: (r[0].set("id", " k  x"), r)[1])(K.fromstring(\'%s<r><a n="1"><b/></a><c/></r>\'))'
                   % DTD_ID, '"id"', None, False),
    "copy-into-document": ('(lambda r: (r.insert(0, copy.deepcopy(K.fromstring(\'<a n="1" xml:id="k"><b/></a>\'))),'
                           ' r)[1])(K.fromstring("<r><c/></r>"))', "XML_ID", "k", False),
    "moved-into-document": ('(lambda r: (r.insert(0, K.fromstring(\'<a n="1" xml:id="k"><b/></a>\')), r)[1])'
                            '(K.fromstring("<r><c/></r>"))', "XML_ID", "k", False),
    "html-id": ('K.HTML(\'<html><body><p n="1" id="k"><b>x</b></p><p n="2"/></body></html>\').find("body")',
                '"id"', "k", True),
    "html-id-blanks": ('K.HTML(\'<html><body><p n="1" id=" k  x"><b>x</b></p><p n="2"/></body></html>\').find("body")',
                       '"id"', None, True),
}

# How the ID attribute then goes: each frees it, the last three with no proxy of its element left (libxml2
# reports it to the deregistration callback as it frees the subtree).
FREES = {
    "attribute-deleted": "del first.attrib[NAME]",
    "element-removed": "root.remove(first); first = None",
    "parent-cleared": "first = None; root.clear()",
    "deleted-by-index": "first = None; del root[0]",
    "slice-assigned": "first = None; root[:1] = []",
}


@pytest.mark.parametrize("free", FREES)
@pytest.mark.parametrize("way", FIRST_RECORDS)
def test_first_record_holds_the_callbacks_until_its_document_goes(way, free):
    make, name, key, html = FIRST_RECORDS[way]
    run_child('''
        NAME, KEY, HTML = %(name)s, %(key)r, %(html)s
        root = %(make)s
        assert looked(), "a record is alive"
        first = root[0]
        assert first.get("n") == "1" and (KEY is None or root.xpath("id($k)", k=KEY) == [first])
        %(free)s
        quiet()
        assert looked(), "the document lives on"
        audit.audit(root)
        if KEY is not None:
            assert root.xpath("id($k)", k=KEY) == []
            as_fresh(root, KEY, HTML)
        # a record again in the same document, then the document goes: nothing holds the switch any more
        target = K.SubElement(root, "c", n="9")
        target.set("id" if HTML else XML_ID, "again")
        assert looked() and root.xpath("id('again')") == [target]
        audit.audit(root)
        root = target = first = None
        quiet()
        assert not looked(), "the last document with a record went"
    ''' % dict(name=name, make=make, key=key, free=FREES[free], html=html))


def test_no_record_no_callbacks():
    run_child('''
        root = K.fromstring('<r a="1"><b id="k"/></r>')
        root.append(K.Element("c", id="q"))
        root[0].set("name", "z")
        copy.deepcopy(root)
        assert not looked(), "a document without records holds nothing"
        held = K.fromstring('<r xml:id="k"/>')
        assert looked()
        root.clear()
        del root
        quiet()
        assert looked(), "another document holds a record"
        del held
        quiet()
        assert not looked()
    ''')


def test_records_made_again_on_one_thread_while_another_frees_them():
    # Each round: the last record of the process goes (a document whose many nodes are freed with the GIL
    # released, on thread "dropper"), while thread "maker" makes the first records of a new document; then
    # the main thread frees ID attributes of the maker's document, which must take their records along.
    run_child('''
        ROUNDS = 60
        BIG = "<r>" + "".join('<e xml:id="d%d"><f/></e>' % i for i in range(800)) + "</r>"
        start, made = threading.Barrier(3, timeout=120), threading.Barrier(3, timeout=120)
        state = {"doc": None, "made": None, "errors": []}

        def dropper():
            try:
                for _ in range(ROUNDS):
                    doc = K.fromstring(BIG)
                    start.wait()
                    del doc  # the last record of the process goes, while the maker files the first ones
                    gc.collect()
                    made.wait()
            except Exception as e:
                state["errors"].append(e)
                start.abort(); made.abort()

        def maker():
            try:
                for i in range(ROUNDS):
                    start.wait()
                    root = K.fromstring('<r><a n="1" xml:id="k%d"><b/></a><c n="2" xml:id="j%d"/></r>' % (i, i))
                    root.append(K.Element("x", {XML_ID: "m%d" % i, "n": "3"}))
                    state["made"] = root
                    made.wait()
            except Exception as e:
                state["errors"].append(e)
                start.abort(); made.abort()

        threads = [threading.Thread(target=dropper), threading.Thread(target=maker)]
        for t in threads:
            t.start()
        for i in range(ROUNDS):
            start.wait()
            made.wait()
            root = state["made"]
            assert looked(), "the maker's document holds records"
            root.remove(root.xpath("id('k%d')" % i)[0])
            del root[-1].attrib[XML_ID]
            quiet()
            assert root.xpath("id('k%d') | id('m%d')" % (i, i)) == []
            audit.audit(root)
            as_fresh(root, "k%d" % i)
            root.clear()  # frees the last ID attribute with its element
            quiet()
            audit.audit(root)
            state["made"] = root = None
            quiet()
        for t in threads:
            t.join(120)
        assert not state["errors"], state["errors"]
        quiet()
        assert not looked()
    ''')


@pytest.mark.parametrize("events", [("end",), ("start", "end")])
def test_html_ids_filed_between_events_are_held_before_user_code_frees_them(events):
    # the HTML parser files ids at each start tag; code run between events frees them (clear()) before the
    # parse ends
    run_child('''
        import io
        data = (b'<html><body><div><p n="1" id=" k  x">a</p><p n="2" id="q">b</p></div><div n="3" id="w">z</div>'
                b'</body></html>')
        for ev, el in K.iterparse(io.BytesIO(data), html=True, events=%r):
            if ev == "end" and el.tag == "div":
                assert looked(), "the document holds records"
                el.clear()
        quiet()
        root = el.getroottree().getroot()
        audit.audit(root)
        as_fresh(root, "q", True)
        el = root = None
        quiet()
        assert not looked()
    ''' % (events,))


# libxml2 keeps the node callbacks per thread: its setters write the main thread's slot, and a thread's own slot
# is filled from the defaults when its libxml2 state is made. OTHER_CODE is code that uses libxml2 beside krux,
# through ctypes: `counted` is a deregistration callback of its own that counts its calls and chains to nothing.
OTHER_CODE = '''
    import ctypes, gc, io, os, threading
    libxml2 = ctypes.CDLL("libxml2.so.2")
    libxml2.xmlDeregisterNodeDefault.restype = ctypes.c_void_p
    libxml2.xmlDeregisterNodeDefault.argtypes = [ctypes.c_void_p]
    libxml2.__xmlDeregisterNodeDefaultValue.restype = ctypes.c_void_p
    calls = [0]

    @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    def counted(node):
        calls[0] += 1

    def install_counted():
        """Installs `counted` the way other code does, over krux's: the callback it replaced."""
        return libxml2.xmlDeregisterNodeDefault(ctypes.cast(counted, ctypes.c_void_p))

    def frees_nodes():
        """Whether libxml2 calls `counted` for nodes freed now (by krux, on this thread)."""
        before = calls[0]
        doc = K.fromstring("<a><b/>t</a>")
        del doc
        gc.collect()
        return calls[0] > before

    libxml2.xmlIsMainThread()  # this thread is libxml2's main thread
'''

# The HTML parser files an id as it stands, which libxml2's own removal does not look under: only krux's
# callback takes the record along when the attribute is freed.
HTML_IDS = (b'<html><body><div><p n="1" id=" k  x">a</p><p n="2" id="q">b</p></div><div n="3" id="w">z</div>'
            b'</body></html>')

# What a thread whose libxml2 state was made before krux's import does: each frees ID attributes (or the last
# document holding records), which must take their records along (or its hold of the callbacks).
EARLY_THREAD_FREES = {
    "iterparse-clear": '''
        for ev, el in K.iterparse(io.BytesIO(HTML_IDS), html=True):
            if el.tag == "div":
                el.clear()
        quiet()
        audit.audit(el)
        as_fresh(el.getroottree().getroot(), "q", True)
    ''',
    "clear-of-another-threads-document": '''
        body = box["body"]
        body.clear()
        quiet()
        audit.audit(body)
        assert body.xpath("id('q')") == []
    ''',
    "last-document-dropped": '''
        box.clear()
        quiet()
        assert not looked(), "the last document with records went"
    ''',
}


@pytest.mark.parametrize("frees", EARLY_THREAD_FREES)
def test_thread_that_used_libxml2_before_the_import_drops_records(frees):
    script = textwrap.dedent(OTHER_CODE) + textwrap.dedent('''
        made, imported = threading.Event(), threading.Event()
        errors = []

        def early():
            try:
                libxml2.__xmlDeregisterNodeDefaultValue()  # this thread's libxml2 state, before krux's import
                made.set()
                assert imported.wait(120)
                run()
            except BaseException as e:
                errors.append(e)

        thread = threading.Thread(target=early)
        thread.start()
        assert made.wait(120)
    ''') + PRELUDE + textwrap.dedent('''
        HTML_IDS = %r
        box = {"body": K.HTML(HTML_IDS).find("body")}
        assert looked()

        def run():
    ''') % (HTML_IDS,) + textwrap.indent(textwrap.dedent(EARLY_THREAD_FREES[frees]), "    ") + textwrap.dedent('''
        imported.set()
        thread.join(120)
        assert not errors, errors
        print("done", flush=True)
        os._exit(0)
    ''')
    run_script(script)


def run_script(script, timeout=300, quiet=False):
    """Runs script in a child interpreter, which must print "done" last (and nothing on stderr, where quiet)."""
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=child_env(),
                          timeout=timeout)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("done"), proc.stderr[-4000:]
    assert not quiet or proc.stderr == "", proc.stderr[-4000:]


# Other code installs its callback over krux's after the import, on the main thread (where libxml2's setters
# write): krux's callback still drops the records of what it frees, and the other code's keeps its calls, also
# after krux's last document with records went (on this thread or another).
OTHER_CALLBACK_CASES = {
    "html-clear": '''
        install_counted()
        body = K.HTML(HTML_IDS).find("body")
        body.clear()
        quiet()
        audit.audit(body)
        assert calls[0] > 0, "the other code's callback is called"
        del body
        quiet()
        assert looked() and frees_nodes(), "the other code's callback stays on"
    ''',
    "last-document-on-a-worker": '''
        install_counted()
        assert frees_nodes()

        def worker():
            doc = K.fromstring('<r xml:id="k"><a/></r>')
            assert looked()
            del doc
            gc.collect()  # the last document with records goes on this thread

        thread = threading.Thread(target=worker)
        thread.start()
        thread.join(120)
        assert looked() and frees_nodes(), "the other code's callback stays on"
    ''',
    "other-code-put-back": '''
        replaced = install_counted()
        body = K.HTML(HTML_IDS).find("body")  # krux's callback in front of the other code's
        libxml2.xmlDeregisterNodeDefault(replaced)  # the other code goes: puts back the callback it replaced
        before = calls[0]
        body[0].clear()
        quiet()
        audit.audit(body)
        assert calls[0] == before, "a callback its code took away is not called"
        body.clear()
        quiet()
        audit.audit(body)
    ''',
    "other-code-around-each-of-its-calls": '''
        for round in range(20):  # other code that installs its callback for a while, again and again
            replaced = install_counted()
            body = K.HTML(HTML_IDS).find("body")
            body[0].clear()
            quiet()
            audit.audit(body)
            libxml2.xmlDeregisterNodeDefault(replaced)
            body.clear()
            quiet()
            audit.audit(body)
    ''',
    "allocation-failure-under-a-python-callback": '''
        install_counted()  # Python, called as krux frees what a failed allocation left
        for n in range(60):
            root = K.fromstring("<r/>")
            T.fm_arm(n, n + 1)
            try:
                K.SubElement(root, "c", {XML_ID: "x%d" % n})
            except MemoryError:
                pass
            finally:
                T.fm_disarm()
            del root
            quiet()
        assert calls[0] > 0
    ''',
    "dropped-while-an-exception-propagates": '''
        install_counted()  # Python, called as krux frees what goes while the exception propagates
        root = K.fromstring("<r><a><b/></a></r>")

        def detached():
            element = root[0]
            root.remove(element)
            return element

        def takes(made, raised):
            raise AssertionError("not called")
        # (a document of 2000 nodes is freed with the GIL released)
        for make in [lambda: K.fromstring("<r/>"), lambda: K.fromstring('<r xml:id="k"/>'), detached,
                     lambda: K.fromstring("<r>%s</r>" % ("<a/>" * 2000))]:
            with_calls = calls[0]
            try:
                takes(make(), 1 / 0)
            except ZeroDivisionError:
                pass
            quiet()
            assert calls[0] > with_calls
    ''',
    "audit-sees-the-slot": '''
        body = K.HTML(HTML_IDS).find("body")
        audit.audit(body)
        install_counted()
        try:
            audit.audit(body)
        except AssertionError as e:
            assert "node callbacks: (ID table): this thread's node deregistration callback is not krux's while " \\
                   "records are held" in str(e), str(e)
        else:
            raise AssertionError("the audit passed a slot without krux's callback")
        body.clear()  # krux puts its callback back in front before it frees
        quiet()
        audit.audit(body)
    ''',
}


@pytest.mark.parametrize("case", OTHER_CALLBACK_CASES)
def test_callback_other_code_installs_after_the_import(case):
    script = textwrap.dedent(OTHER_CODE) + PRELUDE + textwrap.dedent('''
        HTML_IDS = %r
    ''') % (HTML_IDS,) + textwrap.dedent(OTHER_CALLBACK_CASES[case]) + '\nprint("done", flush=True)\nos._exit(0)\n'
    # (the other code's callback runs Python: one called while an exception is pending says so)
    run_script(script, quiet=True)


# Other codes that install their callbacks the way libraries do (each chaining to the one it replaced) and go by
# putting that one back, in whatever order they go: "+a" installs a, "-a" puts back what a replaced, "0" empties
# the slot (as code that sets no callback when it goes does), "x" frees an ID attribute (whose record krux's
# callback drops). Every free ends, also those at the interpreter's exit (a
# document with records is left alive). Where krux frees after each removal it sees each one, and once every code
# went no callback of theirs is called any more (True); where it does not, it cannot tell a callback put back from
# one left in place.
REMOVAL_ORDERS = {
    "nested": ("+a x +b x -b x -a x", True),
    "in-the-order-they-came": ("+a x +b x -a x -b x", True),
    "no-free-between-installs": ("+a +b x -b x -a x", True),
    "third-code-after-an-unnested-removal": ("+a x +b x -a x +c x -b x -c x", True),
    "slot-emptied-again-and-again": ("+a x 0 x +b x 0 x +c x 0 x +d x 0 x +e x 0 x +f x 0 x", True),
    "no-free-between-the-removals": ("+a x +b x -a -b x", False),
    "third-code-over-a-form-put-back": ("+a x +b x -a x -b +c x -c x", False),
}


@pytest.mark.parametrize("order", REMOVAL_ORDERS)
def test_callback_chain_ends_whatever_order_other_codes_go_in(order):
    steps, all_gone_quiet = REMOVAL_ORDERS[order]
    script = textwrap.dedent(OTHER_CODE) + PRELUDE + textwrap.dedent('''
        STEPS, ALL_GONE_QUIET = %r.split(), %r
        PROTO = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        codes = {}  # name: [its callback, the one it replaced, its calls]

        def install(name):
            entry = codes[name] = [None, None, 0]

            def called(node):
                entry[2] += 1
                if entry[1]:
                    entry[1](node)  # chains to the callback it replaced
            entry[0] = PROTO(called)
            replaced = libxml2.xmlDeregisterNodeDefault(ctypes.cast(entry[0], ctypes.c_void_p))
            entry[1] = PROTO(replaced) if replaced else None

        def remove(name):
            entry = codes[name]
            libxml2.xmlDeregisterNodeDefault(ctypes.cast(entry[1], ctypes.c_void_p) if entry[1] else None)

        root = K.fromstring("<r>%%s</r>" %% "".join(\'<c xml:id="i%%d"/>\' %% i for i in range(20)))
        for step in STEPS:
            if step == "x":
                del root[0].attrib[XML_ID]
                root.remove(root[0])
                quiet()
                audit.audit(root)
            elif step == "0":
                libxml2.xmlDeregisterNodeDefault(None)
            elif step[0] == "+":
                install(step[1:])
            else:
                remove(step[1:])
        before = {name: entry[2] for name, entry in codes.items()}
        del root[0].attrib[XML_ID]
        quiet()
        audit.audit(root)
        after = {name: entry[2] for name, entry in codes.items()}
        assert after == before or not ALL_GONE_QUIET, "a callback its code took away is called"
        kept = root  # freed at the exit
        print("done", flush=True)
    ''') % (steps, all_gone_quiet)
    run_script(script, timeout=120, quiet=True)  # (a callback's Python code that recursed without end would say so)


# Other code's node callback runs while krux holds this thread's name dictionary for libxml2 work: a large
# document's free with the GIL released (the deregistration callback), an XInclude (the register callback, and the
# frees of what it loaded), a parse with the GIL released, a chunk of an event-collecting parse with the GIL kept,
# and a parse whose resolver installs the callback as the parse goes on (the register callback, for the nodes the
# parse makes after it). The callback, Python through ctypes, waits for another thread that uses a document of that
# dictionary: the dictionary is given back to other threads while the callback runs, so that thread goes on (the
# waits' time limits only catch a hang).
HOLDERS = {
    "free-of-a-large-document": ("xmlDeregisterNodeDefault", '''
        big = K.fromstring("<r>" + "<a/>" * 2000 + "</r>")

        def hold():
            global big
            del big  # freed with the GIL released, holding this thread's dictionary
    '''),
    "xinclude-frees-what-it-loaded": ("xmlDeregisterNodeDefault", '''
        including = K.fromstring('<r xmlns:xi="%s"><xi:include href="%s"/></r>' % (XI, INCLUDED))

        def hold():
            including.getroottree().xinclude()
    '''),
    "xinclude-makes-nodes": ("xmlRegisterNodeDefault", '''
        including = K.fromstring('<r xmlns:xi="%s"><xi:include href="%s"/></r>' % (XI, INCLUDED))

        def hold():
            including.getroottree().xinclude()
    '''),
    "parse-makes-nodes": ("xmlRegisterNodeDefault", '''
        def hold():
            K.fromstring("<r><a/><b/></r>")  # parsed with the GIL released, holding this thread's dictionary
    '''),
    "event-collecting-chunk-makes-nodes": ("xmlRegisterNodeDefault", '''
        WAIT_AT = TEXT  # (an element is made inside krux's callback of its start, which gives the holds back)

        def hold():
            for _ in K.iterparse(io.BytesIO(b"<r>t<a/>u<b/></r>"), events=("start", "end")):
                pass
    '''),
    "parse-after-its-resolver-installed-the-callback": ("xmlRegisterNodeDefault", '''
        class Installing(K.Resolver):
            def resolve(self, url, public_id, context):
                libxml2.xmlRegisterNodeDefault(ctypes.cast(waiting, ctypes.c_void_p))
                return self.resolve_string("<!ELEMENT r ANY>", context)

        parser = K.XMLParser(load_dtd=True)
        parser.resolvers.add(Installing())

        def hold():
            libxml2.xmlRegisterNodeDefault(None)  # (the resolver installs it, with the parse's holds given back)
            K.fromstring('<!DOCTYPE r SYSTEM "r.dtd"><r><a/><b/></r>', parser)
    '''),
}

# The end of a script that waits inside other code's callback: starts the thread that goes on meanwhile (its
# target named), installs `waiting` with SETTER and runs hold() with it armed.
HOLD_WITH_THE_CALLBACK = '''
    thread = threading.Thread(target=%s)
    thread.start()
    getattr(libxml2, SETTER)(ctypes.cast(waiting, ctypes.c_void_p))
    armed[0] = True
    hold()
    thread.join(120)
    assert not armed[0], "the callback was not called"
'''

CALLBACK_HELD = '''
    XI = "http://www.w3.org/2001/XInclude"
    INCLUDED = %r
    SETTER = %r
    getattr(libxml2, SETTER).restype = ctypes.c_void_p
    getattr(libxml2, SETTER).argtypes = [ctypes.c_void_p]
    armed, inside, went_on = [False], threading.Event(), threading.Event()
    seen = {}
    box = {"small": K.fromstring("<s/>"), "other": K.fromstring("<o/>")}  # this thread's dictionary

    ELEMENT, TEXT = 1, 3
    WAIT_AT = ELEMENT  # the type of node the callback waits at (a document node is made before a parse holds)

    @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    def waiting(node):
        # (an xmlNode's type follows its _private pointer)
        if armed[0] and ctypes.c_int.from_address(node + ctypes.sizeof(ctypes.c_void_p)).value == WAIT_AT:
            armed[0] = False
            inside.set()
            seen["went on"] = went_on.wait(120)

    def other_thread():
        inside.wait()
        try:
            seen["held"] = T.dict_held_elsewhere(box["small"])
            act(box)
        finally:
            went_on.set()
'''


@pytest.mark.threads
@pytest.mark.parametrize("act", [
    pytest.param("box['small'].set('k', 'v')", id="set"),
    pytest.param("K.SubElement(box['small'], 'c')", id="SubElement"),
    pytest.param("box.pop('other')", id="free"),
])
@pytest.mark.parametrize("holder", HOLDERS)
def test_other_codes_node_callback_lets_other_threads_use_the_dictionary(tmp_path, holder, act):
    (tmp_path / "included.xml").write_text("<included><a/><b/></included>")
    setter, hold = HOLDERS[holder]
    script = textwrap.dedent(OTHER_CODE) + PRELUDE + textwrap.dedent(CALLBACK_HELD % (
        str(tmp_path / "included.xml"), setter)) + textwrap.dedent(hold) + textwrap.dedent('''
        def act(box):
            %s
    ''' % act) + textwrap.dedent(HOLD_WITH_THE_CALLBACK % "other_thread") + textwrap.dedent('''
        # the other thread found the dictionary free while the callback ran, and went on before it returned
        assert seen == {"held": False, "went on": True}, seen
        print("done", flush=True)
        os._exit(0)
    ''')
    run_script(script)


# A fork while this thread is inside other code's node callback (Python through ctypes) that its parse (the register
# callback) or its free of a large document (the deregistration callback) called: the child, which has only the
# forking thread, edits, frees and parses documents of that thread's dictionary, and files and drops ID records
# (the node callbacks' switch); a parser that the lost thread was parsing with raises, naming it, instead of waiting
# for ever (the child's time limit only catches a hang).
FORKED_INSIDE = {
    "parse": ("xmlRegisterNodeDefault", '''
        def hold():
            K.fromstring("<r><a/><b/></r>", parser)  # parsed with the GIL released, holding this thread's dictionary
    ''', "ParserError: waiting for parser <XMLParser> would never end: a thread that held it when the process "
         "forked is not in this child process"),
    "free": ("xmlDeregisterNodeDefault", '''
        big = K.fromstring("<r>" + "<a/>" * 2000 + "</r>")

        def hold():
            global big
            del big  # freed with the GIL released, holding this thread's dictionary
    ''', "<p/>"),
}

FORK_INSIDE_A_CALLBACK = '''
    import ctypes, os, threading
    import krux.arbo as K
    from conftest import in_fork_child
    libxml2 = ctypes.CDLL("libxml2.so.2")
    SETTER = %r
    getattr(libxml2, SETTER).restype = ctypes.c_void_p
    getattr(libxml2, SETTER).argtypes = [ctypes.c_void_p]
    armed, inside, release = [False], threading.Event(), threading.Event()
    box = {"small": K.fromstring("<s/>"), "other": K.fromstring("<o/>")}  # this thread's dictionary
    parser = K.XMLParser()
    seen = {}

    @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    def waiting(node):
        # (an xmlNode's type follows its _private pointer: the callback waits at an element)
        if armed[0] and ctypes.c_int.from_address(node + ctypes.sizeof(ctypes.c_void_p)).value == 1:
            armed[0] = False
            inside.set()
            release.wait(120)

    def child():
        out = []
        box["small"].set("k", "v")
        out.append(K.tostring(box["small"]).decode())
        del box["other"]
        with_id = K.fromstring('<r xml:id="i"><a/></r>')
        out.append(with_id.getroottree().getroot().get("{http://www.w3.org/XML/1998/namespace}id"))
        del with_id
        out.append(K.tostring(K.fromstring("<n><m/></n>")).decode())
        try:
            out.append(K.tostring(K.fromstring("<p/>", parser)).decode())
        except Exception as exc:
            out.append("%%s: %%s" %% (type(exc).__name__, exc))
        return "\\n".join(out)

    def forking():
        inside.wait(120)
        try:
            seen["child"] = in_fork_child(child)
        finally:
            release.set()
'''


@pytest.mark.threads
@pytest.mark.skipif(not hasattr(os, "fork"), reason="os.fork is needed")
@pytest.mark.parametrize("holder", FORKED_INSIDE)
def test_a_fork_inside_other_codes_node_callback_gives_a_working_child(holder):
    setter, hold, last = FORKED_INSIDE[holder]
    script = textwrap.dedent(FORK_INSIDE_A_CALLBACK % setter) + textwrap.dedent(hold) + textwrap.dedent(
        HOLD_WITH_THE_CALLBACK % "forking") + textwrap.dedent('''
        assert seen["child"].split("\\n") == ['<s k="v"/>', "i", "<n><m/></n>", %r], seen
        print("done", flush=True)
        os._exit(0)
    ''' % last)
    run_script(script)


# A document freed with the GIL held (a small one) runs while no other thread holds its dictionary, keeping the GIL;
# other code's deregistration callback (Python through ctypes) lets the GIL go, and another thread starts a parse
# that holds that dictionary meanwhile: the free goes on only where that parse lets it in, never beside the parse's
# writes. The parse reads a named pipe, holding the dictionary while it waits for the pipe (its GIL released), and
# the rest of its document comes only once the free waits for it, or has gone on without waiting (the fault). The
# parse opens the pipe with its dictionary given back (the loader's resolvers are Python code): the callback looks
# at the hold once the pipe is open, when the parse holds it until the pipe gives more.
HOLDER_STARTS_DURING_A_CALLBACK = '''
    import ctypes, os, threading, time
    import krux.arbo as K
    import _kruxtest as T
    libxml2 = ctypes.CDLL("libxml2.so.2")
    libxml2.xmlDeregisterNodeDefault.restype = ctypes.c_void_p
    libxml2.xmlDeregisterNodeDefault.argtypes = [ctypes.c_void_p]
    pipe = %r
    armed, made, start, freed = [False], threading.Event(), threading.Event(), threading.Event()
    opened = threading.Event()
    box, seen = {}, {}

    @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    def watching(node):
        if armed[0]:  # the first node freed: the other thread starts a parse in the dictionary of the one freed
            armed[0] = False
            start.set()
            opened.wait(120)
            while not T.dict_held_elsewhere(box["small"]):
                time.sleep(0.001)  # (polls the hold: the script's time limit only catches a hang)

    def parsing():
        box["small"] = K.fromstring("<s/>")  # this thread's dictionary
        box["freed"] = K.fromstring("<f><g/><h/></f>")
        made.set()
        start.wait(120)
        K.parse(pipe)  # holds the dictionary, GIL released, while it waits for the pipe

    def writing():
        start.wait(120)
        with open(pipe, "wb", buffering=0) as w:  # returns once the parse opens the pipe
            opened.set()
            w.write(b"<r>")
            while not T.dict_waiters(box["small"]) and not freed.is_set():
                time.sleep(0.001)  # (polls the hold's waiters: the parse holds it until the pipe gives more)
            seen["the free waited"] = not freed.is_set()
            w.write(b"<a>t</a>" * 1000 + b"</r>")  # where the parse lets the free in (or goes on beside it)

    threads = [threading.Thread(target=parsing), threading.Thread(target=writing)]
    for thread in threads:
        thread.start()
    made.wait(120)
    libxml2.xmlDeregisterNodeDefault(ctypes.cast(watching, ctypes.c_void_p))
    armed[0] = True
    del box["freed"]  # freed with the GIL held
    freed.set()
    for thread in threads:
        thread.join(120)
    assert seen == {"the free waited": True}, seen
    print("done", flush=True)
    os._exit(0)
'''


@pytest.mark.threads
def test_a_free_goes_on_beside_no_holder_that_started_during_other_codes_callback(pipe):
    run_script(textwrap.dedent(HOLDER_STARTS_DURING_A_CALLBACK % pipe))


# A document freed with the GIL held while another thread's parse holds its dictionary waits until the parse lets
# it in, and frees holding the dictionary the parse set aside for it (a claim), which it hands back at its end.
# Other code's deregistration callback (Python through ctypes) that waits for that parse to end runs with the claim
# given back: the parse goes on and ends (the callback's time limit only catches a hang). The parse reads a named
# pipe, holding the dictionary while it waits for the pipe (its GIL released): the start tags where it lets the free
# in come once the free waits, and its end once the callback runs. It opens the pipe with its dictionary given back
# (the loader's resolvers are Python code), so the free starts once the pipe is open and the parse holds it again:
# else it could go in there, before anything waited, and the writer would wait for a waiter that never comes.
CALLBACK_WAITS_FOR_THE_PARSE = '''
    import ctypes, os, threading, time
    import krux.arbo as K
    import _kruxtest as T
    libxml2 = ctypes.CDLL("libxml2.so.2")
    libxml2.xmlDeregisterNodeDefault.restype = ctypes.c_void_p
    libxml2.xmlDeregisterNodeDefault.argtypes = [ctypes.c_void_p]
    pipe = %r
    armed, made, start, opened = [False], threading.Event(), threading.Event(), threading.Event()
    called, parsed = threading.Event(), threading.Event()
    box, seen = {}, {}

    @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
    def waiting(node):
        if armed[0]:
            armed[0] = False
            called.set()
            seen["parse ended"] = parsed.wait(120)

    def parsing():
        box["small"] = K.fromstring("<s/>")  # this thread's dictionary
        box["freed"] = K.fromstring("<f><g/><h/></f>")
        made.set()
        start.wait(120)
        K.parse(pipe)  # holds the dictionary, GIL released, while it waits for the pipe
        parsed.set()

    def writing():
        start.wait(120)
        with open(pipe, "wb", buffering=0) as w:  # returns once the parse opens the pipe
            opened.set()
            w.write(b"<r>")
            while not T.dict_waiters(box["small"]) and not called.is_set():
                time.sleep(0.001)  # (polls the hold's waiters: the parse holds it until the pipe gives more)
            seen["the free waited"] = not called.is_set()
            # where the parse lets the free in: more than a read of libxml2's file readers waits for (they fill a
            # buffer of kilobytes: those of compressed files, which read plain ones too)
            w.write(b"<a>t</a>" * 8192)
            called.wait(120)
            w.write(b"</r>")

    threads = [threading.Thread(target=parsing), threading.Thread(target=writing)]
    for thread in threads:
        thread.start()
    made.wait(120)
    libxml2.xmlDeregisterNodeDefault(ctypes.cast(waiting, ctypes.c_void_p))
    start.set()
    opened.wait(120)
    while not T.dict_held_elsewhere(box["small"]):
        time.sleep(0.001)  # (polls the hold: the script's time limit only catches a hang)
    armed[0] = True
    del box["freed"]  # freed with the GIL held, once the parse lets it in
    for thread in threads:
        thread.join(120)
    assert seen == {"the free waited": True, "parse ended": True}, seen
    print("done", flush=True)
    os._exit(0)
'''


@pytest.mark.threads
def test_other_codes_callback_in_a_free_a_parse_let_in_lets_the_parse_go_on(pipe):
    run_script(textwrap.dedent(CALLBACK_WAITS_FOR_THE_PARSE % pipe))
