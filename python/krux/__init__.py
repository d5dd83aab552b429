"""krux: XML and HTML processing for Python, over libxml2 and libxslt."""


def _require_built_package():
    # The repository's python/ folder holds only the package's Python files; the extension modules live beside
    # copies of them, in a build tree or an installed package. Imported from the source folder, krux.arbo would
    # fail with a bare "No module named 'krux.arbo'": say what is wrong instead.
    import importlib.machinery
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    if any(os.path.exists(os.path.join(here, "arbo" + suffix)) for suffix in importlib.machinery.EXTENSION_SUFFIXES):
        return
    raise ImportError(
        "krux is being imported from %s, a source folder that is not the built package (it has no compiled "
        "modules): run Python outside the repository's python/ folder with krux installed (bash scripts/setup.sh "
        "installs it into .venv), or put a build tree (such as build/py311) first on sys.path" % here,
        name="krux", path=here)


_require_built_package()
del _require_built_package
