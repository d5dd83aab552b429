"""krux: XML and HTML processing for Python, over libxml2 and libxslt."""
