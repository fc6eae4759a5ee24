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
#include <memory>
#include <vector>

#include "permission/types.h"
#include "platform/termui/msg.h"
#include "tool/coretool/ask_user_question_tool.h"

namespace zedod::permission {
class Engine;
}  // namespace zedod::permission

namespace zedod::cli::tui::core {

// Delivers a message to the UI program's update step. The UI queue
// implements it (the program's Send in a test host).
class Messenger {
 public:
  virtual ~Messenger() = default;
  virtual void Send(platform::termui::Msg msg) = 0;
};

// What a permission question carries to the UI: the request, and the
// engine that asked (a sub-agent's own, or the session's; none when unknown),
// which a granted rule must reach.
struct PermissionAsk {
  permission::Request req;
  std::weak_ptr<permission::Engine> asker;
};

struct PermissionRequestMsg {
  uint64_t seq = 0;
  permission::Request req;
  std::weak_ptr<permission::Engine> asker;
};

// The shown request `seq` was withdrawn and nothing else waits.
struct PermissionCancelMsg {
  uint64_t seq = 0;
};

// The request panel of `kind` (the prompts' own numbering) and `seq` may
// take answers by now: a wake-up to draw it so.
struct AnswersSettleMsg {
  int kind = 0;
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
