// A shared package reaching up into cli/: the layering check must refuse it.
#include "cli/localenv/filesystem.h"
