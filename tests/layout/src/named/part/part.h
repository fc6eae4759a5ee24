// Code of the named package, named in its row.
