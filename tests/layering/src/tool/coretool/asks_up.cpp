// A tool reaching up into the permission engine: the layering check must refuse it.
#include "permission/permission.h"
