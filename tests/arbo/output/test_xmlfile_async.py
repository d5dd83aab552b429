"""xmlfile / htmlfile in async with statements over streams with an asynchronous write()."""
import asyncio
import gzip
import io
import pathlib

import pytest

import krux.arbo as arbo


class Stream:
    """An asynchronous stream that records its calls."""

    def __init__(self, fail_write=False):
        self.calls = []
        self.fail_write = fail_write

    async def write(self, data):
        if self.fail_write:
            raise OSError("stream broken")
        self.calls.append(("write", bytes(data)))

    async def close(self):
        self.calls.append(("close",))

    async def flush(self):
        self.calls.append(("flush",))

    def writes(self):
        return [c[1] for c in self.calls if c[0] == "write"]

    def value(self):
        return b"".join(self.writes())


def run(coroutine_function, *args):
    return asyncio.run(coroutine_function(*args))


def test_document_with_declaration_elements_and_close():
    stream = Stream()

    async def main():
        xf = arbo.xmlfile(stream, encoding="utf-8", close=True)
        async with xf as writer:
            await writer.write_declaration(standalone=True)
            await writer.write_doctype("<!DOCTYPE root>")
            async with writer.element("root", a="1"):
                await writer.write("text", arbo.CDATA("c"))
                await writer.write(arbo.fromstring("<sub>é</sub>"))
        return xf

    xf = run(main)
    assert stream.value() == ("<?xml version='1.0' encoding='UTF-8' standalone='yes'?>\n<!DOCTYPE root>\n"
                              '<root a="1">text<![CDATA[c]]><sub>é</sub></root>').encode()
    assert stream.calls[-1] == ("close",) and stream.calls.count(("close",)) == 1
    assert ("flush",) not in stream.calls
    # the xmlfile forgot its output: entering again fails
    with pytest.raises(AssertionError):
        run(xf.__aenter__)


def test_buffered_output_leaves_in_batches():
    stream = Stream()

    async def main():
        async with arbo.xmlfile(stream) as writer:
            async with writer.element("root"):
                for i in range(19):
                    await writer.write(str(i))
                assert stream.calls == []  # 20 chunks pending: <root> and 19 texts
                await writer.write("x")
                assert len(stream.calls) == 1
                await writer.flush()
                assert len(stream.calls) == 1
        return stream.writes()

    writes = run(main)
    assert writes[0] == b"<root>" + "".join(str(i) for i in range(19)).encode() + b"x"
    assert writes[1:] == [b"</root>"]


def test_unbuffered_output_leaves_per_operation():
    stream = Stream()

    async def main():
        async with arbo.xmlfile(stream, buffered=False) as writer:
            async with writer.element("r"):
                await writer.write("a")
                await writer.write("bc")

    run(main)
    assert stream.writes() == [b"<r>", b"a", b"bc", b"</r>"]


def test_flush_sends_pending_output():
    stream = Stream()

    async def main():
        async with arbo.xmlfile(stream) as writer:
            async with writer.element("r"):
                await writer.write("a")
                await writer.flush()
                assert stream.writes() == [b"<r>a"]
                await writer.flush()  # nothing pending: no call
                assert stream.writes() == [b"<r>a"]

    run(main)
    assert stream.writes() == [b"<r>a", b"</r>"]
    assert ("close",) not in stream.calls


def test_exit_without_content():
    stream = Stream()

    async def main():
        async with arbo.xmlfile(stream, close=True) as writer:
            await writer.write_declaration()

    with pytest.raises(arbo.KruxSyntaxError, match="^no content written$"):
        run(main)
    assert stream.calls == []


@pytest.mark.parametrize("close", [False, True])
def test_body_exception_writes_what_was_produced(close):
    stream = Stream()

    async def main():
        async with arbo.xmlfile(stream, close=close) as writer:
            async with writer.element("r"):
                await writer.write("a")
                raise KeyError("body")

    with pytest.raises(KeyError):
        run(main)
    assert stream.value() == b"<r>a</r>"
    assert (("close",) in stream.calls) == close


def test_plain_file_name_is_refused(tmp_path):
    name = tmp_path / "out.xml"

    async def main():
        async with arbo.xmlfile(str(name)):
            pass

    with pytest.raises(TypeError, match="^Cannot asynchronously write to a plain file$"):
        run(main)
    assert not name.exists()


@pytest.mark.parametrize("output", [b"out.xml", pathlib.Path("out.xml"), 42])
def test_output_without_write_is_refused(output):
    async def main():
        async with arbo.xmlfile(output):
            pass

    with pytest.raises(TypeError, match=r"^Output file needs an async \.write\(\) method$"):
        run(main)


def test_synchronous_write_fails_at_first_await():
    out = io.BytesIO()

    async def main():
        async with arbo.xmlfile(out, buffered=False) as writer:
            async with writer.element("r"):
                pass

    with pytest.raises(TypeError):
        run(main)


def test_failing_stream_write():
    stream = Stream(fail_write=True)

    async def main():
        async with arbo.xmlfile(stream, buffered=False) as writer:
            async with writer.element("r"):
                pass

    with pytest.raises(OSError, match="^stream broken$"):
        run(main)


def test_failing_stream_write_leaves_the_element_open():
    stream = Stream(fail_write=True)

    async def main():
        async with arbo.xmlfile(stream, buffered=False) as writer:
            with pytest.raises(OSError):
                await writer.element("r").__aenter__()
            stream.fail_write = False

    # the start tag was written into the writer, only its bytes were lost on their way to the stream
    with pytest.raises(arbo.KruxSyntaxError, match="^pending open tags on close$"):
        run(main)
    assert stream.calls == []


def test_coroutine_never_awaited_does_nothing():
    stream = Stream()

    async def main():
        async with arbo.xmlfile(stream) as writer:
            pending = writer.write_declaration()
            pending.close()
            await writer.write_declaration(version="1.0")
            async with writer.element("r"):
                pass

    run(main)
    assert stream.value() == b"<?xml version='1.0' encoding='ASCII'?>\n<r></r>"


def test_state_errors_come_out_of_the_coroutine():
    stream = Stream()

    async def main():
        async with arbo.xmlfile(stream) as writer:
            async with writer.element("r"):
                pass
            with pytest.raises(arbo.KruxSyntaxError, match="^not in an element$"):
                await writer.write("text")
            with pytest.raises(arbo.KruxSyntaxError, match="^cannot append trailing element"):
                async with writer.element("s"):
                    pass

    run(main)
    assert stream.value() == b"<r></r>"


def test_wrong_arguments_fail_at_call_time():
    async def main():
        async with arbo.xmlfile(Stream()) as writer:
            with pytest.raises(TypeError):
                writer.write("x", bogus=1)
            with pytest.raises(TypeError):
                writer.write_doctype()
            with pytest.raises(TypeError):
                writer._close()
            async with writer.element("r"):
                pass

    run(main)


def test_contexts():
    stream = Stream()

    async def main():
        async with arbo.xmlfile(stream) as writer:
            element = writer.element("r")
            with pytest.raises((AttributeError, TypeError)):
                with element:
                    pass
            async with element as target:
                assert target is None
                changer = writer.method("html")
                async with changer as target:
                    assert target is None
                    async with writer.element("script"):
                        await writer.write("a<b")
                with writer.method("html"):
                    pass

    run(main)
    assert stream.value() == b"<r><script>a<b</script></r>"


def test_htmlfile_async():
    stream = Stream()

    async def main():
        async with arbo.htmlfile(stream) as writer:
            async with writer.element("style"):
                await writer.write("p > q")
            with pytest.raises(arbo.KruxSyntaxError, match="only XML documents have declarations"):
                await writer.write_declaration()

    run(main)
    assert stream.value() == b"<style>p > q</style>"


def test_compressed_async_output():
    stream = Stream()

    async def main():
        async with arbo.xmlfile(stream, compression=5) as writer:
            async with writer.element("r"):
                await writer.write("x" * 10000)

    run(main)
    assert gzip.decompress(stream.value()) == b"<r>" + b"x" * 10000 + b"</r>"


def test_aexit_without_aenter():
    xf = arbo.xmlfile(Stream())
    assert run(xf.__aexit__, None, None, None) is None


def test_coroutine_names():
    async def main():
        xf = arbo.xmlfile(Stream())
        enter = xf.__aenter__()
        assert (enter.__name__, enter.__qualname__) == ("__aenter__", "xmlfile.__aenter__")
        writer = await enter
        names = {}
        for name, coroutine in [("write", writer.write("x")), ("flush", writer.flush()),
                                ("write_declaration", writer.write_declaration()),
                                ("write_doctype", writer.write_doctype(None)), ("_close", writer._close(False))]:
            names[name] = coroutine.__qualname__
            coroutine.close()
        element = writer.element("r")
        aenter = element.__aenter__()
        names["element"] = aenter.__qualname__
        aenter.close()
        changer = writer.method("xml").__aenter__()
        names["method"] = changer.__qualname__
        changer.close()
        exit_ = xf.__aexit__(ValueError, None, None)
        names["exit"] = exit_.__qualname__
        await exit_
        return names

    assert run(main) == {
        "write": "_AsyncIncrementalFileWriter.write", "flush": "_AsyncIncrementalFileWriter.flush",
        "write_declaration": "_AsyncIncrementalFileWriter.write_declaration",
        "write_doctype": "_AsyncIncrementalFileWriter.write_doctype",
        "_close": "_AsyncIncrementalFileWriter._close", "element": "_AsyncFileWriterElement.__aenter__",
        "method": "_MethodChanger.__aenter__", "exit": "xmlfile.__aexit__",
    }


def test_many_elements_stream_out():
    stream = Stream()

    async def main():
        async with arbo.xmlfile(stream) as writer:
            async with writer.element("root"):
                for i in range(1000):
                    async with writer.element("e", n=str(i)):
                        await writer.write("t")

    run(main)
    data = stream.value()
    assert data.startswith(b'<root><e n="0">t</e>') and data.endswith(b'<e n="999">t</e></root>')
    assert 140 <= len(stream.calls) <= 150  # three chunks per element, 21 at a time
