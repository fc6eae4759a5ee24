// A unified diff of two texts, line by line, with three lines of context:
// what the memory and file-change reminders show the model. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zedod::agent {

// The diff under "--- <from_label>" and "+++ <to_label>", or "" when the
// texts agree line for line. A final line feed makes no line of its own.
std::string UnifiedDiff(std::string_view before, std::string_view after,
                        std::string_view from_label, std::string_view to_label);

}  // namespace zedod::agent
