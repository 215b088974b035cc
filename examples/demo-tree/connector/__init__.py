"""A small demonstration tree for the shell."""
