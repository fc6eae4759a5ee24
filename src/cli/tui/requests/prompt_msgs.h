// The messages through which an agent thread asks the user and the UI
// answers: a permission request, a question, a plan to approve, and the
// withdrawal of each when its caller stops waiting. The permission checker
// and the two request handlers post them from agent threads through a
// Messenger; the model handles them on the UI thread (prompts.h).
//
// Every request carries the sequence number its rendezvous gave it; the UI
// answers with it and ignores a message older than one already shown.
//
// THREAD-SAFETY: plain values, immutable once posted. A Messenger's Send is
// called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "permission/types.h"
#include "platform/termui/msg.h"
#include "tool/coretool/ask_user_question_tool.h"

namespace zedod::cli::tui::core {

// Delivers a message to the UI program's update step. The UI queue
// implements it (the program's Send in a test host).
class Messenger {
 public:
  virtual ~Messenger() = default;
  virtual void Send(platform::termui::Msg msg) = 0;
};

struct PermissionRequestMsg {
  uint64_t seq = 0;
  permission::Request req;
};

// The shown request `seq` was withdrawn and nothing else waits.
struct PermissionCancelMsg {
  uint64_t seq = 0;
};

// The permission panel of request `seq` may take answers by now: a wake-up
// to draw it so.
struct PermissionSettleMsg {
  uint64_t seq = 0;
};

struct AskUserMsg {
  uint64_t seq = 0;
  std::vector<tool::coretool::AskUserQuestion> questions;
};

struct AskUserCancelMsg {
  uint64_t seq = 0;
};

// The plan request itself is PlanApprovalMsg (seal_msgs.h): it seals the
// streaming block.
struct PlanCancelMsg {
  uint64_t seq = 0;
};

}  // namespace zedod::cli::tui::core
