"""XSLT: compiling stylesheets, calling them with parameters, the document loader and its resolvers, access
control, copies, failures and what stays usable afterwards, threads."""
import copy
import gzip
import threading

import pytest

from krux import arbo
from conftest import GilTicker, call_in_thread, until_ticked_inside

XSL_NS = "http://www.w3.org/1999/XSL/Transform"


def xsl(body, extra_ns=""):
    return arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s" %s>%s</xsl:stylesheet>' % (XSL_NS, extra_ns, body))


PARAM_SHEET = ('<xsl:param name="p" select="\'default\'"/>'
               '<xsl:template match="/"><out><xsl:value-of select="$p"/></out></xsl:template>')


@pytest.fixture(scope="module")
def param_transform():
    return arbo.XSLT(xsl(PARAM_SHEET))


def out_text(result):
    return result.getroot().text


# ---- compiling and calling --------------------------------------------------------------------------------

def test_call_returns_result_tree():
    transform = arbo.XSLT(xsl('<xsl:template match="a"><b><xsl:value-of select="@x"/></b></xsl:template>'))
    result = transform(arbo.XML('<a x="1"/>'))
    assert type(result).__name__ == "_XSLTResultTree"
    assert isinstance(result, arbo._ElementTree)
    assert arbo.tostring(result.getroot()) == b"<b>1</b>"
    assert str(result) == '<?xml version="1.0"?>\n<b>1</b>\n'


@pytest.mark.parametrize("value, expected", [
    pytest.param("'text'", "text", id="quoted-literal"),
    pytest.param("text", "", id="xpath-expression"),
    pytest.param("1 + 2", "3", id="arithmetic"),
    pytest.param(b"'bytes'", "bytes", id="bytes"),
    pytest.param(arbo.XSLT.strparam("it's \"both\" quotes"), "it's \"both\" quotes", id="strparam-both-quotes"),
    pytest.param(arbo.XSLT.strparam("/*"), "/*", id="strparam-no-evaluation"),
    pytest.param(arbo.XPath("string-length('four')"), "4", id="xpath-object"),
])
def test_parameters(param_transform, value, expected):
    assert (out_text(param_transform(arbo.XML("<doc/>"), p=value)) or "") == expected


def test_strparam_object_is_reusable(param_transform):
    value = arbo.XSLT.strparam("again")
    for _ in range(3):
        assert out_text(param_transform(arbo.XML("<doc/>"), p=value)) == "again"


def test_outside_text_as_expression_reads_the_input(param_transform):
    # a str parameter is an XPath expression: text from outside goes through strparam
    doc = arbo.XML("<doc><secret>s3cr3t</secret></doc>")
    assert out_text(param_transform(doc, p="//secret")) == "s3cr3t"
    assert out_text(param_transform(doc, p=arbo.XSLT.strparam("//secret"))) == "//secret"


@pytest.mark.parametrize("value, error, message", [
    pytest.param(42, TypeError, "Argument must be bytes or unicode, got 'int'", id="int"),
    pytest.param(None, TypeError, "Argument must be bytes or unicode, got 'NoneType'", id="none"),
    pytest.param("a\x00b", ValueError,
                 "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control characters",
                 id="nul"),
])
def test_bad_parameter_values(param_transform, value, error, message):
    with pytest.raises(error) as info:
        param_transform(arbo.XML("<doc/>"), p=value)
    assert str(info.value) == message
    assert out_text(param_transform(arbo.XML("<doc/>"))) == "default"


def test_reserved_keywords_never_reach_the_stylesheet():
    transform = arbo.XSLT(xsl('<xsl:param name="profile_run" select="\'unset\'"/>'
                              '<xsl:template match="/"><out><xsl:value-of select="$profile_run"/></out></xsl:template>'))
    result = transform(_input=arbo.XML("<doc/>"), profile_run=False)
    assert out_text(result) == "unset"


@pytest.mark.parametrize("args, kwargs", [
    pytest.param((), {}, id="none"),
    pytest.param((1, 2), {}, id="two"),
    pytest.param((arbo.XML("<a/>"),), {"_input": arbo.XML("<a/>")}, id="twice"),
])
def test_call_argument_errors(param_transform, args, kwargs):
    with pytest.raises(TypeError):
        param_transform(*args, **kwargs)


def test_call_signature():
    assert arbo.XSLT.__call__.__text_signature__ == "($self, _input, *, profile_run=False, **kw)"


@pytest.mark.parametrize("bad", [42, "text", None])
def test_input_must_be_element_or_tree(param_transform, bad):
    with pytest.raises(TypeError):
        param_transform(bad)


def test_uninitialised_object():
    transform = arbo.XSLT.__new__(arbo.XSLT)
    for action in (lambda: transform(arbo.XML("<a/>")), lambda: copy.copy(transform), lambda: transform.error_log):
        with pytest.raises(AssertionError) as info:
            action()
        assert str(info.value) == "XSLT stylesheet not initialised"


def test_subelement_input_is_the_root_of_a_wrapper():
    transform = arbo.XSLT(xsl('<xsl:template match="/"><out n="{count(//*)}" root="{name(/*)}"/></xsl:template>'))
    doc = arbo.XML("<a><b><c/></b><d/></a>")
    result = transform(doc[0]).getroot()
    assert result.attrib == {"n": "2", "root": "b"}
    assert arbo.tostring(doc) == b"<a><b><c/></b><d/></a>"


def test_whole_tree_input_sees_top_level_nodes():
    transform = arbo.XSLT(xsl('<xsl:template match="/"><out><xsl:value-of select="count(/node())"/></out></xsl:template>'))
    tree = arbo.ElementTree(arbo.XML("<!--c--><?pi x?><a/>"))
    assert out_text(transform(tree)) == "3"
    assert out_text(transform(tree.getroot())) == "3"


def test_tree_method_compiles_and_calls():
    tree = arbo.ElementTree(arbo.XML("<doc/>"))
    assert out_text(tree.xslt(xsl(PARAM_SHEET), p="'via tree'")) == "via tree"
    with pytest.raises(AssertionError):
        arbo.ElementTree().xslt(xsl(PARAM_SHEET))


def test_stylesheet_reads_itself_with_document_empty():
    sheet = xsl('<xsl:template match="/"><n><xsl:value-of select="count(document(\'\')//xsl:template)"/></n>'
                '</xsl:template>')
    transform = arbo.XSLT(sheet)
    assert out_text(transform(arbo.XML("<a/>"))) == "1"
    assert sheet.getroottree().docinfo.URL is None


# ---- the document loader and resolvers ---------------------------------------------------------------------

class Answer(arbo.Resolver):
    def __init__(self, answers):
        self.answers = answers
        self.calls = []

    def resolve(self, url, public_id, context):
        self.calls.append(url)
        answer = self.answers.get(url)
        if answer is None:
            return None
        if isinstance(answer, Exception):
            raise answer
        if answer == "empty":
            return self.resolve_empty(context)
        return self.resolve_string(answer, context)


INCLUDED = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="/"><from-include/></xsl:template>'
            '</xsl:stylesheet>' % XSL_NS)


def parser_with(resolver):
    parser = arbo.XMLParser()
    parser.resolvers.add(resolver)
    return parser


def sheet_with(parser, body):
    return arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s">%s</xsl:stylesheet>' % (XSL_NS, body), parser)


def test_include_through_resolver():
    resolver = Answer({"inc.xsl": INCLUDED})
    transform = arbo.XSLT(sheet_with(parser_with(resolver), '<xsl:include href="inc.xsl"/>'))
    assert transform(arbo.XML("<a/>")).getroot().tag == "from-include"
    assert resolver.calls == ["inc.xsl"]


def test_nested_includes_reach_the_same_resolvers():
    outer = ('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:include href="inner.xsl"/></xsl:stylesheet>'
             % XSL_NS)
    resolver = Answer({"outer.xsl": outer, "inner.xsl": INCLUDED})
    transform = arbo.XSLT(sheet_with(parser_with(resolver), '<xsl:import href="outer.xsl"/>'))
    assert transform(arbo.XML("<a/>")).getroot().tag == "from-include"
    assert resolver.calls == ["outer.xsl", "inner.xsl"]


def test_resolver_exception_during_include_is_raised():
    resolver = Answer({"inc.xsl": ValueError("no include today")})
    with pytest.raises(ValueError) as info:
        arbo.XSLT(sheet_with(parser_with(resolver), '<xsl:include href="inc.xsl"/>'))
    assert str(info.value) == "no include today"


def test_unresolvable_include_is_a_parse_error():
    with pytest.raises(arbo.XSLTParseError) as info:
        arbo.XSLT(xsl('<xsl:include href="nowhere/missing.xsl"/>'))
    assert "missing.xsl" in str(info.value)


DOC_READER = '<xsl:template match="/"><out><xsl:copy-of select="document(\'data.xml\')"/></out></xsl:template>'


def test_document_function_through_resolver():
    resolver = Answer({"data.xml": "<data>resolved</data>"})
    transform = arbo.XSLT(sheet_with(parser_with(resolver), DOC_READER))
    assert arbo.tostring(transform(arbo.XML("<a/>")).getroot()) == b"<out><data>resolved</data></out>"


def test_resolver_added_later_takes_part():
    parser = arbo.XMLParser()
    transform = arbo.XSLT(sheet_with(parser, DOC_READER))
    with pytest.raises(arbo.XSLTApplyError) as info:
        transform(arbo.XML("<a/>"))
    # (the stand-in URL of a stylesheet without one is not a file: only a resolver answers for it)
    assert str(info.value) == ("Cannot resolve URI string://__STRING__XSLT__/data.xml: "
                               "the stylesheet has no base URL; parse it with base_url to give it one")
    parser.resolvers.add(Answer({"data.xml": "<data>late</data>"}))
    assert transform(arbo.XML("<a/>")).getroot()[0].text == "late"


def test_an_unresolved_document_tells_the_calls_own_log(tmp_path):
    # not this thread's earlier messages (a failed parse before the call)
    transform = arbo.XSLT(arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                                   '<xsl:template match="/"><xsl:message>in the call</xsl:message><o><xsl:copy-of '
                                   'select="document(\'absent.xml\')"/></o></xsl:template></xsl:stylesheet>',
                                   base_url=str(tmp_path / "sheet.xsl")))
    with pytest.raises(arbo.XMLSyntaxError):
        arbo.XML("<before>")
    with pytest.raises(arbo.XSLTApplyError, match="^Cannot resolve URI .*absent.xml") as info:
        transform(arbo.XML("<a/>"))
    messages = [entry.message for entry in info.value.error_log]
    assert messages[0] == "in the call" and not any("before" in message for message in messages), messages


def test_empty_answer_gives_a_document_without_root():
    resolver = Answer({"data.xml": "empty"})
    transform = arbo.XSLT(sheet_with(parser_with(resolver),
                                     '<xsl:template match="/"><n><xsl:value-of select="count(document(\'data.xml\')/node())"/>'
                                     '</n></xsl:template>'))
    assert out_text(transform(arbo.XML("<a/>"))) == "0"


def test_resolver_exception_during_call_is_raised_and_stylesheet_stays_usable():
    resolver = Answer({"data.xml": KeyError("gone")})
    transform = arbo.XSLT(sheet_with(parser_with(resolver), DOC_READER))
    with pytest.raises(KeyError):
        transform(arbo.XML("<a/>"))
    resolver.answers["data.xml"] = "<data>back</data>"
    assert transform(arbo.XML("<a/>")).getroot()[0].text == "back"


def test_document_from_file_relative_to_stylesheet(tmp_path):
    (tmp_path / "data.xml").write_bytes(b"<data>on disk</data>")
    (tmp_path / "sheet.xsl").write_bytes(
        b'<xsl:stylesheet version="1.0" xmlns:xsl="%s">%s</xsl:stylesheet>' % (XSL_NS.encode(), DOC_READER.encode()))
    transform = arbo.XSLT(arbo.parse(str(tmp_path / "sheet.xsl")))
    assert transform(arbo.XML("<a/>")).getroot()[0].text == "on disk"


# ---- access control ------------------------------------------------------------------------------------------

ALL_TRUE = "XSLTAccessControl(create_dir=True, read_file=True, read_network=True, write_file=True, write_network=True)"


@pytest.mark.parametrize("access, options, text", [
    pytest.param(arbo.XSLTAccessControl(), dict.fromkeys(
        ["read_file", "write_file", "create_dir", "read_network", "write_network"], True), ALL_TRUE, id="default"),
    pytest.param(arbo.XSLTAccessControl.DENY_ALL, dict.fromkeys(
        ["read_file", "write_file", "create_dir", "read_network", "write_network"], False),
        "XSLTAccessControl(create_dir=False, read_file=False, read_network=False, write_file=False, "
        "write_network=False)", id="deny-all"),
    pytest.param(arbo.XSLTAccessControl.DENY_WRITE, {
        "read_file": True, "write_file": False, "create_dir": False, "read_network": True, "write_network": False},
        "XSLTAccessControl(create_dir=False, read_file=True, read_network=True, write_file=False, "
        "write_network=False)", id="deny-write"),
    pytest.param(arbo.XSLTAccessControl(read_file=0, write_file="yes"), {
        "read_file": False, "write_file": True, "create_dir": True, "read_network": True, "write_network": True},
        None, id="truth-values"),
])
def test_access_control_options(access, options, text):
    assert access.options == options
    assert list(access.options) == ["read_file", "write_file", "create_dir", "read_network", "write_network"]
    if text:
        assert repr(access) == text


def test_access_control_subclass_and_keywords():
    class Mine(arbo.XSLTAccessControl):
        pass
    assert repr(Mine()) == ALL_TRUE.replace("XSLTAccessControl", "Mine")
    with pytest.raises(TypeError):
        arbo.XSLTAccessControl(False)
    with pytest.raises(TypeError) as info:
        arbo.XSLT(xsl(PARAM_SHEET), access_control="deny")
    assert str(info.value) == "Cannot convert str to krux.arbo.XSLTAccessControl"


def test_deny_all_refuses_document_read(tmp_path):
    # a stylesheet from outside reading a local file through document()
    secret = tmp_path / "secret.xml"
    secret.write_bytes(b"<secret>s3cr3t</secret>")
    body = '<xsl:template match="/"><out><xsl:copy-of select="document(\'%s\')"/></out></xsl:template>' % secret.as_uri()
    assert b"s3cr3t" in bytes(arbo.XSLT(xsl(body))(arbo.XML("<a/>")))
    guarded = arbo.XSLT(xsl(body), access_control=arbo.XSLTAccessControl.DENY_ALL)
    with pytest.raises(arbo.XSLTApplyError) as info:
        guarded(arbo.XML("<a/>"))
    assert "read rights" in str(info.value) and "denied" in str(info.value)


@pytest.mark.parametrize("access", [
    pytest.param(arbo.XSLTAccessControl.DENY_ALL, id="deny-all"),
    pytest.param(arbo.XSLTAccessControl.DENY_WRITE, id="deny-write"),
    pytest.param(arbo.XSLTAccessControl(write_file=False), id="write-file"),
])
def test_denied_exsl_document_write(tmp_path, access):
    target = tmp_path / "written.xml"
    body = ('<xsl:template match="/"><exsl:document href="%s"><w/></exsl:document><out/></xsl:template>'
            % target.as_uri())
    sheet = lambda: xsl(body, 'xmlns:exsl="http://exslt.org/common" extension-element-prefixes="exsl"')
    with pytest.raises(arbo.XSLTApplyError) as info:
        arbo.XSLT(sheet(), access_control=access)(arbo.XML("<a/>"))
    assert "denied" in str(info.value)
    assert not target.exists()
    arbo.XSLT(sheet())(arbo.XML("<a/>"))
    assert target.read_bytes().endswith(b"<w/>\n")


# ---- the maximum depth, failures and the error log ------------------------------------------------------------

RECURSION = xsl('<xsl:template match="/"><xsl:call-template name="r"/></xsl:template>'
                '<xsl:template name="r"><x><xsl:call-template name="r"/></x></xsl:template>')


@pytest.fixture
def max_depth():
    yield arbo.XSLT.set_global_max_depth
    arbo.XSLT.set_global_max_depth(3000)


def test_set_global_max_depth(max_depth):
    assert max_depth(0) is None
    with pytest.raises(ValueError) as info:
        max_depth(-1)
    assert str(info.value) == "cannot set a maximum stylesheet traversal depth < 0"
    with pytest.raises(TypeError):
        max_depth("5")


@pytest.mark.parametrize("depth", [50, 3000, 10 ** 7])
def test_infinite_recursion_is_stopped(max_depth, depth):
    max_depth(depth)
    transform = arbo.XSLT(RECURSION)
    with pytest.raises(arbo.XSLTApplyError) as info:
        transform(arbo.XML("<a/>"))
    assert str(info.value).startswith(
        "xsltApplySequenceConstructor: A potential infinite template recursion was detected.")


def test_infinite_recursion_in_a_thread_with_a_small_stack(max_depth):
    max_depth(10 ** 6)
    transform = arbo.XSLT(RECURSION)
    caught = []

    def run():
        try:
            transform(arbo.XML("<a/>"))
        except arbo.XSLTApplyError as exc:
            caught.append(exc)
    old = threading.stack_size(512 * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    assert len(caught) == 1


def value_of(select):
    return xsl('<xsl:template match="/"><out><xsl:value-of select="%s"/></out></xsl:template>' % select)


@pytest.mark.parametrize("select", [
    pytest.param(" and ".join(["1"] * 4000), id="and-chain"),
    pytest.param(" + ".join(["1"] * 4000), id="plus-chain"),
    pytest.param("count(" + "*[" * 90 + "1" + "]" * 90 + ")", id="nested-predicates"),
])
def test_deep_xpath_in_a_thread_with_a_small_stack(select):
    # compiled in the main thread, applied where the stack cannot hold the expression's recursion
    transform = arbo.XSLT(value_of(select))
    try:
        result = call_in_thread(lambda: str(transform(arbo.XML("<a><a/></a>"))), 64 * 1024)
    except arbo.XSLTApplyError:
        return
    assert result.endswith("</out>\n")


@pytest.mark.parametrize("stack", [64 * 1024, 512 * 1024])
def test_plain_stylesheet_in_a_thread_with_a_small_stack(stack):
    transform = arbo.XSLT(value_of("count(//a[a]) + 1"))
    assert call_in_thread(lambda: str(transform(arbo.XML("<a><a/></a>"))), stack).endswith("<out>2</out>\n")


def test_stylesheet_xpath_nested_past_the_bound_is_refused():
    with pytest.raises(arbo.XSLTParseError):
        arbo.XSLT(value_of("(" * 150 + "1" + ")" * 150))
    assert str(arbo.XSLT(value_of("(" * 90 + "1" + ")" * 90))(arbo.XML("<a/>"))).endswith("<out>1</out>\n")


MESSAGE_SHEET = ('<xsl:param name="m" select="\'\'"/><xsl:template match="/">'
                 '<xsl:if test="$m != \'\'"><xsl:message terminate="yes"><xsl:value-of select="$m"/></xsl:message>'
                 '</xsl:if><xsl:if test="$m = \'\'"><xsl:message terminate="yes"/></xsl:if><out/></xsl:template>')


def test_terminating_message_fails_the_call():
    transform = arbo.XSLT(xsl(MESSAGE_SHEET))
    with pytest.raises(arbo.XSLTApplyError) as info:
        transform(arbo.XML("<a/>"), m="'stop here'")
    assert str(info.value) == "stop here"
    assert [e.message for e in info.value.error_log] == ["stop here"]


def test_failure_never_reports_an_earlier_calls_error():
    transform = arbo.XSLT(xsl(MESSAGE_SHEET))
    with pytest.raises(arbo.XSLTApplyError):
        transform(arbo.XML("<a/>"), m="'first failure'")
    with pytest.raises(arbo.XSLTApplyError) as info:
        transform(arbo.XML("<a/>"))  # terminates without a message of its own
    assert str(info.value) == "Error applying stylesheet"


def test_failed_call_carries_its_xpath_errors():
    # (the evaluation context reports them apart from libxslt's messages)
    transform = arbo.XSLT(xsl('<xsl:template match="/"><out><xsl:value-of select="$undefined"/></out></xsl:template>'))
    with pytest.raises(arbo.XSLTApplyError) as info:
        transform(arbo.XML("<a/>"))
    messages = [e.message for e in info.value.error_log]
    assert "Undefined variable" in messages
    assert messages == [e.message for e in transform.error_log]


def test_error_log_is_a_snapshot():
    transform = arbo.XSLT(xsl('<xsl:template match="/"><xsl:message>note</xsl:message><out/></xsl:template>'))
    transform(arbo.XML("<a/>"))
    log = transform.error_log
    assert [e.message for e in log] == ["note"]
    assert log is not transform.error_log
    transform(arbo.XML("<a/>"))
    assert len(log) == 1


@pytest.mark.parametrize("sheet, message", [
    pytest.param("<not-xslt/>", "document is not a stylesheet", id="not-a-stylesheet"),
    pytest.param('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template/></xsl:stylesheet>' % XSL_NS,
                 None, id="template-without-match"),
    pytest.param('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="[["/></xsl:stylesheet>' % XSL_NS,
                 None, id="bad-pattern"),
])
def test_malformed_stylesheets(sheet, message):
    with pytest.raises(arbo.XSLTParseError) as info:
        arbo.XSLT(arbo.XML(sheet))
    if message:
        assert message in str(info.value)
    assert info.value.error_log


def test_failed_recompilation_keeps_the_earlier_stylesheet():
    transform = arbo.XSLT(xsl(PARAM_SHEET))
    with pytest.raises(arbo.XSLTParseError):
        transform.__init__(arbo.XML("<not-xslt/>"))
    # the earlier compilation is still in place
    assert out_text(transform(arbo.XML("<a/>"))) == "default"


def test_unknown_extension_element_fails_the_call_only():
    transform = arbo.XSLT(xsl('<xsl:template match="/"><out><my:thing/></out></xsl:template>',
                              'xmlns:my="urn:my" extension-element-prefixes="my"'))
    for _ in range(2):
        with pytest.raises(arbo.XSLTApplyError):
            transform(arbo.XML("<a/>"))


def test_deep_input_and_deep_stylesheet_are_refused(deep_tree):
    top, _ = deep_tree(100000)
    transform = arbo.XSLT(xsl('<xsl:template match="/"><xsl:copy-of select="."/></xsl:template>'))
    with pytest.raises(arbo.XSLTApplyError) as info:
        transform(top)
    assert str(info.value) == "Error applying stylesheet: the input tree is nested too deeply"
    assert arbo.tostring(transform(arbo.XML("<a><b/></a>")).getroot()) == b"<a><b/></a>"
    sheet = arbo.XML('<xsl:stylesheet version="1.0" xmlns:xsl="%s"><xsl:template match="/">%s</xsl:template>'
                     '</xsl:stylesheet>' % (XSL_NS, "<x>" * 100000 + "</x>" * 100000), arbo.XMLParser(huge_tree=True))
    with pytest.raises(arbo.XSLTParseError) as info:
        arbo.XSLT(sheet)
    assert str(info.value) == "Cannot parse stylesheet: the stylesheet is nested too deeply"


def test_extension_element_namespace_must_not_be_none():
    with pytest.raises(arbo.XSLTExtensionError) as info:
        arbo.XSLT(xsl(PARAM_SHEET), extensions={(None, "f"): lambda ctx: 1})
    assert str(info.value) == "extensions must not have empty namespaces"


# ---- copies and tostring ------------------------------------------------------------------------------------------

def test_copies_of_a_subclass_are_plain_and_work():
    class Mine(arbo.XSLT):
        pass
    transform = Mine(xsl(PARAM_SHEET), access_control=arbo.XSLTAccessControl.DENY_ALL)
    for made in (copy.copy(transform), copy.deepcopy(transform)):
        assert type(made) is arbo.XSLT
        assert out_text(made(arbo.XML("<a/>"), p="'copied'")) == "copied"


def test_copy_compiles_with_the_same_resolvers():
    resolver = Answer({"inc.xsl": INCLUDED})
    transform = arbo.XSLT(sheet_with(parser_with(resolver), '<xsl:include href="inc.xsl"/>'))
    assert copy.copy(transform)(arbo.XML("<a/>")).getroot().tag == "from-include"


def test_copy_that_cannot_compile_raises():
    resolver = Answer({"inc.xsl": INCLUDED})
    transform = arbo.XSLT(sheet_with(parser_with(resolver), '<xsl:include href="inc.xsl"/>'))
    resolver.answers["inc.xsl"] = LookupError("include went away")
    with pytest.raises(LookupError):
        copy.copy(transform)
    assert transform(arbo.XML("<a/>")).getroot().tag == "from-include"


def test_tostring(param_transform):
    result = param_transform(arbo.XML("<a/>"))
    assert param_transform.tostring(result) == str(result)
    assert param_transform.tostring(None) == "None"
    with pytest.raises(TypeError):
        param_transform.tostring(result.getroot())


# ---- profiling ---------------------------------------------------------------------------------------------------

def test_profile_run():
    transform = arbo.XSLT(xsl('<xsl:template match="/"><xsl:apply-templates/></xsl:template>'
                              '<xsl:template match="b"><c/></xsl:template>'))
    doc = arbo.XML("<a><b/><b/></a>")
    assert transform(doc).xslt_profile is None
    result = transform(doc, profile_run=True)
    profile = result.xslt_profile
    assert profile.getroot().tag == "profile"
    calls = {t.get("match"): int(t.get("calls")) for t in profile.getroot()}
    assert calls == {"/": 1, "b": 2}
    del result.xslt_profile
    assert result.xslt_profile is None
    with pytest.raises(NotImplementedError) as info:
        result.xslt_profile = profile
    assert str(info.value) == "__set__"


def profiled_calls(result):
    return {t.get("match"): int(t.get("calls")) for t in result.xslt_profile.getroot()}


@pytest.mark.parametrize("second", ["again", "in-another-thread", "from-inside-the-first"])
def test_profile_counts_its_own_call_alone(second):
    # libxslt counts in the compiled stylesheet, which the next call in this thread runs again, a call in another
    # thread too once it is free, and a call from an extension function of this thread's call meanwhile
    inner, entered = [], []

    def from_inside(context):
        if second == "from-inside-the-first" and not entered:
            entered.append(True)
            inner.append(profiled_calls(transform(arbo.XML("<a><b/><b/><b/></a>"), profile_run=True)))
        return ""
    transform = arbo.XSLT(xsl('<xsl:template match="/"><xsl:apply-templates/></xsl:template><xsl:template '
                              'match="b"><c><xsl:value-of select="g:inner()"/></c></xsl:template>',
                              'xmlns:g="%s"' % COUNTER_NS), extensions={(COUNTER_NS, "inner"): from_inside})
    doc = arbo.XML("<a><b/><b/></a>")
    first = profiled_calls(transform(doc, profile_run=True))
    if second == "again":
        inner.append(profiled_calls(transform(doc, profile_run=True)))
    elif second == "in-another-thread":
        inner.append(call_in_thread(lambda: profiled_calls(transform(doc, profile_run=True)), 8 << 20))
    assert first == {"/": 1, "b": 2}
    assert inner == [{"/": 1, "b": 3 if second == "from-inside-the-first" else 2}]


# ---- threads and the input document ---------------------------------------------------------------------------

COUNTER_NS = "urn:krux:test:gil"


def test_transformation_runs_without_the_gil():
    # another thread's Python code runs between the template's first and last extension call: the sort
    # between them runs without the GIL
    seen = []

    def start(context):
        seen[:] = [len(ticker.ticks)]
        ticker.go()
        return ""

    def finish(context):
        seen.append(len(ticker.ticks))
        return ""
    extensions = {(COUNTER_NS, "start"): start, (COUNTER_NS, "finish"): finish}
    transform = arbo.XSLT(xsl('<xsl:template match="/"><out><xsl:value-of select="g:start()"/>'
                              '<xsl:for-each select="//x"><xsl:sort select="@v" data-type="number"/>'
                              '<xsl:value-of select="@v"/></xsl:for-each><xsl:value-of select="g:finish()"/></out>'
                              '</xsl:template>', 'xmlns:g="%s"' % COUNTER_NS), extensions=extensions)
    doc = arbo.XML("<r>%s</r>" % "".join('<x v="%d"/>' % (i * 7919 % 100003) for i in range(20000)))

    def attempt():
        transform(doc)
        return seen[1] > seen[0]
    with GilTicker() as ticker:
        until_ticked_inside(ticker, attempt)


def test_concurrent_calls_of_one_stylesheet():
    transform = arbo.XSLT(xsl('<xsl:param name="n"/><xsl:template match="/"><out n="{$n}">'
                              '<xsl:value-of select="count(//x)"/></out></xsl:template>'))
    doc = arbo.XML("<r>%s</r>" % ("<x/>" * 2000))
    failures = []

    def work(n):
        for _ in range(20):
            result = transform(doc, n=str(n)).getroot()
            if result.get("n") != str(n) or result.text != "2000":
                failures.append((n, result.get("n")))
    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


EDIT_NS = "urn:krux:test:edit"


@pytest.mark.parametrize("strip", [False, True], ids=["read", "strip-space"])
@pytest.mark.parametrize("use_subelement", [False, True], ids=["root", "subelement"])
def test_extension_function_cannot_edit_the_input(strip, use_subelement):
    doc = arbo.XML("<a><b> <c/> </b></a>")

    def edit(context, nodes):
        arbo.SubElement(nodes[0], "added")
        return "done"
    sheet = xsl(('<xsl:strip-space elements="*"/>' if strip else "") +
                '<xsl:template match="/"><out><xsl:value-of select="e:edit(//c)"/></out></xsl:template>',
                'xmlns:e="%s"' % EDIT_NS)
    transform = arbo.XSLT(sheet, extensions={(EDIT_NS, "edit"): edit})
    with pytest.raises(RuntimeError) as info:
        transform(doc[0] if use_subelement else doc)
    assert str(info.value) == "cannot change a document while this thread is reading it"
    assert doc.find(".//added") is None


@pytest.mark.parametrize("use_subelement", [False, True], ids=["root", "subelement"])
def test_strip_space_leaves_the_callers_tree_whole(use_subelement):
    transform = arbo.XSLT(xsl('<xsl:strip-space elements="*"/><xsl:template match="/"><xsl:copy-of select="."/>'
                              '</xsl:template>'))
    source = b"<a><b> <c/> </b> <d/></a>"
    doc = arbo.XML(source)
    b, c = doc[0], doc[0][0]
    result = transform(doc[0] if use_subelement else doc)
    assert arbo.tostring(result.getroot()) == (b"<b><c/></b>" if use_subelement else b"<a><b><c/></b><d/></a>")
    assert arbo.tostring(doc) == source
    assert c.getparent() is b and b.getparent() is doc


KEPT_REFERENCES = ('<!DOCTYPE r [<!ENTITY e "EEE"><!ENTITY a "A<b>B</b>&c;"><!ENTITY c "C">]>'
                   '<r><s> <x>t&e;</x> <y>&a;</y> </s></r>')
INPUTS = [
    pytest.param(lambda r: r, id="root"),
    pytest.param(lambda r: r[0], id="subelement"),
    pytest.param(lambda r: arbo.ElementTree(r), id="tree"),
    pytest.param(lambda r: arbo.ElementTree(r[0]), id="subelement-tree"),
]


@pytest.mark.parametrize("pick", INPUTS)
@pytest.mark.parametrize("strip, text", [
    pytest.param(False, " tEEE ABC ", id="read"),
    pytest.param(True, "tEEEABC", id="strip-space"),  # what xsltproc gives for the document written out
])
def test_kept_references_read_as_in_the_input(strip, text, pick):
    r = arbo.fromstring(KEPT_REFERENCES, arbo.XMLParser(resolve_entities=False))
    transform = arbo.XSLT(xsl(('<xsl:strip-space elements="*"/>' if strip else "") +
                              '<xsl:template match="/"><o v="{string(/)}" y="{string(//y)}"/></xsl:template>'))
    result = transform(pick(r)).getroot()
    assert (result.get("v"), result.get("y")) == (text, "ABC")


@pytest.mark.parametrize("pick", INPUTS)
@pytest.mark.parametrize("strip, callers", [
    pytest.param(False, True, id="read"),
    pytest.param(True, False, id="strip-space"),  # the copy's nodes: libxslt strips the tree it reads
])
def test_what_extension_functions_receive(strip, callers, pick):
    r = arbo.fromstring(KEPT_REFERENCES, arbo.XMLParser(resolve_entities=False))
    received = []

    def look(context, nodes):
        received.extend((n.tag, n.text, n is r[0][0]) for n in nodes)
        return "seen"
    transform = arbo.XSLT(xsl(('<xsl:strip-space elements="*"/>' if strip else "") +
                              '<xsl:template match="/"><o v="{e:look(//x)}"/></xsl:template>',
                              'xmlns:e="%s"' % EDIT_NS), extensions={(EDIT_NS, "look"): look})
    assert transform(pick(r)).getroot().get("v") == "seen"
    assert received == [("x", "t", callers)]


def test_write_output_gzip(tmp_path):
    transform = arbo.XSLT(xsl('<xsl:template match="/"><out/></xsl:template>'))
    target = tmp_path / "out.xml.gz"
    transform(arbo.XML("<a/>")).write_output(str(target), compression=9)
    assert gzip.decompress(target.read_bytes()) == b'<?xml version="1.0"?>\n<out/>\n'
