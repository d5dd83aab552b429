"""memory_debugger: libxml2's allocation counters and the thread's name dictionary."""
import threading

import pytest

from krux import arbo


def test_instance_and_class():
    assert isinstance(arbo.memory_debugger, arbo._MemDebug)
    with pytest.raises(TypeError):
        type("Sub", (arbo._MemDebug,), {})
    assert arbo._MemDebug(1, x=2) is not arbo.memory_debugger  # arguments are ignored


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
