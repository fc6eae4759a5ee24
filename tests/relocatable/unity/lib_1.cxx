#include "../src/c.cpp"
#include "../src/d.cpp"
