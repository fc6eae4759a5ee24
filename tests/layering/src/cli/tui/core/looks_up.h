// A UI core header reaching up into a panel: the layering check must refuse it.
#pragma once
#include "cli/tui/panels/permission_panel.h"
