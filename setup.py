"""Builds the extension modules with the project's CMake build and places them in the wheel."""
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def run(self):
        tag = sysconfig.get_config_var("SOABI") or "py"
        build_dir = os.path.join(ROOT, "build", "pip-" + tag)
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", "-DKRUX_TEST_MODULES=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable,
        ])
        subprocess.check_call(["cmake", "--build", build_dir])
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        for ext in self.extensions:
            built = os.path.join(build_dir, *ext.name.split(".")) + suffix
            target = self.get_ext_fullpath(ext.name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(built, target)


setup(
    ext_modules=[Extension(name, sources=[]) for name in (
        "krux.arbo", "krux._trovil", "krux.sax", "krux.builder", "krux.rovevarir", "krux.html.diff.__init__",
    )],
    cmdclass={"build_ext": CMakeBuild},
)
