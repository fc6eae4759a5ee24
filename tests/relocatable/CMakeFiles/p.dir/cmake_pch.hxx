#include "/elsewhere/checkout/cmake/pch.h"
