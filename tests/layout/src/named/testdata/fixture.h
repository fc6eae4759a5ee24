// A fixture file, not code of the package.
