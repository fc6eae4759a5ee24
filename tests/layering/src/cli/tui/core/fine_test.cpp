// A test may drive the real model above the code it tests.
#include "cli/tui/model/model_test_util.h"
