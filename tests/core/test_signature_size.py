"""The argument binder's bound on parameters is checked when a signature is compiled, not when it is called."""
import os
import subprocess
import sysconfig

import pytest

from conftest import REPO_ROOT, cxx_compiler

SOURCE = """
#include "core/args.h"
const char* const names[] = {%s};
constexpr krux::Signature sig = krux::signature("f", names, 0, 0);
static_assert(sig.count == %d);
"""


@pytest.mark.parametrize("count, compiles", [(20, True), (21, False)], ids=["at-the-bound", "past-the-bound"])
def test_signature_size_is_checked_at_compile_time(tmp_path, count, compiles):
    unit = tmp_path / "signature.cpp"
    unit.write_text(SOURCE % (", ".join('"p%d"' % i for i in range(count)), count))
    result = subprocess.run([cxx_compiler(), "-std=c++20", "-fsyntax-only", "-fno-exceptions",
                             "-I", os.path.join(REPO_ROOT, "src"), "-I", sysconfig.get_paths()["include"], str(unit)],
                            capture_output=True, text=True)
    assert (result.returncode == 0) == compiles, result.stderr
    if not compiles:
        assert "the binder keeps at most kMaxParameters parameters" in result.stderr
