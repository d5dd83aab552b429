"""A short end-to-end run of krux, printed after set-up: parse, edit, serialise."""
import krux.arbo as arbo

root = arbo.fromstring(b'<catalog xmlns="urn:example:books"><book id="1">Dune</book></catalog>')
book = arbo.SubElement(root, "{urn:example:books}book", id="2")
book.text = "Solaris"
book.tail = "\n"
print(arbo.tostring(root, encoding="unicode"))
print("krux", arbo.__version__, "on libxml2", ".".join(map(str, arbo.LIBXML_VERSION)))
