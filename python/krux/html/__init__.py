"""HTML support of krux."""
