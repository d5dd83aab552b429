"""Seed documents: the small hand-written files beside this module, plus real files that Debian
packages install when they are present on the machine (scripts/common.sh installs them)."""
import glob
import os

HERE = os.path.dirname(os.path.abspath(__file__))
HAND_WRITTEN = os.path.join(HERE, "corpus")

# (kind, glob pattern) of system files taken as seeds when present; sorted so that a seed means the
# same sequence of inputs on every machine that has the same packages.
SYSTEM_GLOBS = [
    ("xml", "/usr/share/xml/docbook/stylesheet/docbook-xsl/**/*.xsl"),
    ("xml", "/usr/share/xml/docbook/stylesheet/docbook-xsl/**/*.xml"),
    ("xml", "/usr/share/xml/docbook/schema/dtd/4.5/*.xml"),
    ("xml", "/usr/share/xml/docbook/schema/**/*.rng"),
    ("xml", "/usr/share/xml/docbook/schema/**/*.xsd"),
    ("xml", "/usr/share/doc/docbook-xsl/**/*.xml"),
    ("html", "/usr/share/doc/docbook-xsl/**/*.html"),
    ("html", "/usr/share/doc/**/*.html"),
    # document type definitions and schemas, for the validation targets
    ("dtd", "/usr/share/xml/docbook/schema/dtd/4.5/*.dtd"),
    ("dtd", "/usr/share/xml/docbook/schema/dtd/4.5/*.mod"),
    ("dtd", "/usr/share/xml/docbook/schema/dtd/4.5/ent/*.ent"),
    ("rng", "/usr/share/xml/docbook/schema/rng/**/*.rng"),
    ("xsd", "/usr/share/xml/docbook/schema/xsd/**/*.xsd"),
]
# hand-written seeds by file name extension; the rest are XML documents
KIND_OF_EXTENSION = {".html": "html", ".dtd": "dtd", ".rng": "rng", ".xsd": "xsd"}
MAX_SEED_BYTES = 48 * 1024  # bigger files make every ASan case slow without finding more
MAX_SYSTEM_SEEDS = {"xml": 400, "html": 150, "dtd": 60, "rng": 20, "xsd": 20}


class Corpus:
    """Seed inputs by kind ("xml", "html", "dtd", "rng", "xsd"): lists of (name, bytes)."""

    def __init__(self, use_system=True):
        self.seeds = {kind: [] for kind in MAX_SYSTEM_SEEDS}
        for path in sorted(glob.glob(os.path.join(HAND_WRITTEN, "*"))):
            kind = KIND_OF_EXTENSION.get(os.path.splitext(path)[1], "xml")
            with open(path, "rb") as f:
                self.seeds[kind].append((os.path.basename(path), f.read()))
        self.hand_written = {kind: len(items) for kind, items in self.seeds.items()}
        if use_system:
            self._add_system_files()

    def _add_system_files(self):
        seen = set()
        for kind, pattern in SYSTEM_GLOBS:
            for path in sorted(glob.glob(pattern, recursive=True)):
                if len(self.seeds[kind]) - self.hand_written[kind] >= MAX_SYSTEM_SEEDS[kind]:
                    break
                real = os.path.realpath(path)
                if (kind, real) in seen or not os.path.isfile(real):
                    continue
                seen.add((kind, real))
                try:
                    if os.path.getsize(real) > MAX_SEED_BYTES:
                        continue
                    with open(real, "rb") as f:
                        self.seeds[kind].append((path, f.read()))
                except OSError:
                    continue

    def pick(self, rng, kind):
        """A seed of the kind; hand-written seeds are chosen as often as all system files together."""
        items = self.seeds[kind]
        hand = self.hand_written[kind]
        if hand and (len(items) == hand or rng.random() < 0.5):
            return items[rng.randrange(hand)]
        return items[rng.randrange(hand, len(items))]

    def summary(self):
        return ", ".join(f"{kind}: {len(items)} ({self.hand_written[kind]} hand-written)"
                         for kind, items in self.seeds.items())
