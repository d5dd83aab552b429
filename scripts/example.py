"""A short end-to-end run of krux, printed after set-up."""
import krux.arbo as arbo

print("krux", arbo.__version__, "on libxml2", ".".join(map(str, arbo.LIBXML_VERSION)))
