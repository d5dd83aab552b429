"""python -m krux.html.diff OLD NEW [-o OUT]: the command line of krux.html._diffcommand."""
from krux.html import _diffcommand

_diffcommand.main()
