#include "../src/e.cpp"
