// Code in a folder nobody named.
