#include "/elsewhere/checkout/src/a.cpp"
#include "../src/b.cpp"
