"""memory_debugger: libxml2's allocation counters and the thread's name dictionary."""
import threading

import pytest

from krux import arbo


def test_instance_and_class():
    debugger_class = type(arbo.memory_debugger)
    assert debugger_class.__name__ == "_MemDebug" and not hasattr(arbo, "_MemDebug")  # readied, not published
    assert debugger_class.__doc__ == "Debugging support for the memory allocation in libxml2."
    assert not debugger_class.__flags__ & (1 << 14)  # no part in garbage collection
    with pytest.raises(TypeError):
        type("Sub", (debugger_class,), {})
    made = debugger_class(1, x=2)  # arguments are ignored
    assert made is not arbo.memory_debugger and made.dict_size() == arbo.memory_debugger.dict_size()


@pytest.mark.parametrize("method", ["bytes_used", "blocks_used", "dict_size"])
def test_methods_take_no_arguments(method):
    fn = getattr(arbo.memory_debugger, method)
    assert isinstance(fn(), int) and fn() >= 0
    with pytest.raises(TypeError):
        fn(1)
    with pytest.raises(TypeError):
        fn(x=1)


def test_dict_size_grows_with_new_names_per_thread():
    before = arbo.memory_debugger.dict_size()
    arbo.fromstring("<unseen_name_%s><other_unseen_name/></unseen_name_%s>" % (id(before), id(before)))
    assert arbo.memory_debugger.dict_size() > before
    sizes = []
    t = threading.Thread(target=lambda: sizes.append(arbo.memory_debugger.dict_size()))
    t.start()
    t.join()
    assert sizes and sizes[0] >= 0
