// The text the cron scheduler hands the agent, as "cron" user input, when it
// finds at start one-shot durable tasks whose time passed while no process
// ran: they are already removed, and the model must ask the user before
// running any of them. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cron/jitter.h"

namespace zedod::cli::cronintegration {

// The notice for these tasks, in list order; empty for no tasks.
std::string BuildMissedTaskNotification(const std::vector<cron::Task>& tasks);

// A run of backticks one longer than the longest run in `body`, at least three.
std::string FenceForBody(std::string_view body);

// The Unix-millisecond time in the local zone as "YYYY-MM-DD HH:MM".
std::string FormatTaskCreatedAt(int64_t unix_ms);

}  // namespace zedod::cli::cronintegration
