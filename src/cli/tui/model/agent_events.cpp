// The agent's events into conversation blocks: streamed text and reasoning
// grow their block, tool calls and sub-agents change in place until they
// are done, the task list follows the agent's tasks, usage adds up, the
// retry notice is shown and replaced, interjections are shown once taken.
#include <charconv>
#include <memory>

#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/core/agent_msgs.h"
#include "cli/tui/model/model.h"

namespace zedod::cli::tui::core {

namespace {

// Reads the leading digits of a turn id: "12" and "12x" both give 12. An empty id, one without
// leading digits, or one too large for int64_t gives 0, which the suggestion branch below takes as
// "no turn known yet".
int64_t ParseTurnID(const std::string& id) {
  int64_t n = 0;
  if (std::from_chars(id.data(), id.data() + id.size(), n).ec != std::errc()) return 0;
  return n;
}

// Adds each count to the sum, so a message has to carry an increment; a running total would be
// counted again with every update.
void AddUsage(TokenUsage& u, const UsageUpdateMsg& m) {
  u.input += m.input_tokens;
  u.output += m.output_tokens;
  u.cache_read += m.cache_read_input_tokens;
  u.cache_creation += m.cache_creation_input_tokens;
}

}  // namespace

// Picks one branch by the message's type. std::nullopt means the message is none of these types,
// so the caller can tell that apart from a handled message that merely has nothing to run, which
// gives an empty Cmd.
std::optional<termui::Cmd> Model::HandleAgentMsg(const termui::Msg& msg) {
  if (const auto* m = msg.As<AssistantContentMsg>()) {
    // The retry notice is settled before the text goes in; an error below does the same, while
    // reasoning text leaves the notice as it is.
    SealRetryMsg();
    content.AppendToLastAssistant(m->delta);
  } else if (const auto* t = msg.As<ThinkingContentMsg>()) {
    content.AppendToLastThinking(t->delta);
  } else if (msg.Is<SealAssistantMsg>()) {
    // The cast gives null when the last block is of another kind, so a seal that comes after, say,
    // a tool block was added changes nothing.
    if (auto a = std::dynamic_pointer_cast<conversation::AssistantMessage>(content.LastMessage()))
      a->Seal();
  } else if (msg.Is<SealThinkingMsg>()) {
    if (auto a = std::dynamic_pointer_cast<conversation::ThinkingMessage>(content.LastMessage()))
      a->Seal();
  } else if (const auto* s = msg.As<ToolCallStartMsg>()) {
    // A completed group is let go before the tool's block is added, so later sub-agents open a new
    // block. A group still at work stays current across the tool call.
    if (current_sub_agent && current_sub_agent->IsComplete()) current_sub_agent = nullptr;
    content.AddToolMessage(s->name, s->tool_call_id);
  } else if (const auto* a = msg.As<ToolCallArgsDeltaMsg>()) {
    // Arguments or output for an id without a tool block are dropped.
    if (auto block = content.GetToolMessage(a->tool_call_id)) block->AppendArgs(a->delta);
  } else if (const auto* o = msg.As<ToolCallOutputMsg>()) {
    if (auto block = content.GetToolMessage(o->tool_call_id)) block->AppendOutput(o->delta);
  } else if (const auto* d = msg.As<ToolCallDoneMsg>()) {
    content.FinishToolMessage(d->tool_call_id, d->args_json, d->output, d->is_error, d->metadata);
  } else if (const auto* st = msg.As<SubAgentEntryStartMsg>()) {
    // Sub-agents that start while a group is open share its block. The group is held through a
    // shared pointer, so the entry added here and its later changes appear in the block already
    // placed in the conversation.
    if (!current_sub_agent) {
      current_sub_agent = std::make_shared<conversation::SubAgentMessage>();
      content.AddMessage(current_sub_agent);
    }
    conversation::SubAgentEntry e;
    e.agent_id = st->agent_id;
    e.agent_name = st->agent_name;
    e.description = st->description;
    e.prompt = st->prompt;
    current_sub_agent->entries.push_back(std::move(e));
  } else if (const auto* p = msg.As<SubAgentEntryProgressMsg>()) {
    // Without a current group, or with an id the group doesn't hold, the update is dropped. The
    // counts are assigned, not added, so each message must bring the total so far.
    if (auto* e = current_sub_agent ? current_sub_agent->Find(p->agent_id) : nullptr) {
      e->tool_count = p->tool_count;
      e->tokens = p->tokens;
    }
  } else if (const auto* c = msg.As<SubAgentToolCallMsg>()) {
    if (auto* e = current_sub_agent ? current_sub_agent->Find(c->agent_id) : nullptr) {
      e->tool_calls.push_back({c->summary});
    }
  } else if (const auto* sd = msg.As<SubAgentEntryDoneMsg>()) {
    if (auto* e = current_sub_agent ? current_sub_agent->Find(sd->agent_id) : nullptr) {
      e->tool_count = sd->tool_count;
      e->tokens = sd->tokens;
      e->duration = sd->duration;
      e->done = true;
    }
    // Only the Model's own pointer is cleared; the block stays in the conversation. With A and B
    // in one group, A finishing keeps it current and B finishing releases it, so a later C gets a
    // block of its own.
    if (current_sub_agent && current_sub_agent->IsComplete()) current_sub_agent = nullptr;
  } else if (const auto* ts = msg.As<TaskStatusMsg>()) {
    // Background shells and agents only refresh their status and never enter the task list.
    if (ts->kind == env::kTaskKindBackgroundShell || ts->kind == env::kTaskKindBackgroundAgent) {
      RefreshBackgroundTaskStatus();
      return termui::Cmd();
    }
    termui::Cmd cmd;
    // The list is created by the first task that is not a deletion; deleting a task when there is
    // no list creates none.
    if (ts->status != "deleted") {
      if (!content.TaskList())
        content.AddMessage(std::make_shared<conversation::TaskListMessage>());
      content.TaskList()->Upsert(ts->task_id, ts->status, ts->subject, ts->active_form,
                                 ts->blocked_by);
    } else if (content.TaskList()) {
      content.TaskList()->Remove(ts->task_id);
    }
    if (const auto& tl = content.TaskList()) {
      // Once all tasks are terminal the list is emptied, but its spinner stops only outside a
      // turn. Otherwise the spinner is started just once, as Has() keeps further updates from
      // starting it again.
      if (tl->AllTerminal()) {
        tl->tasks.clear();
        if (!running) spinner.Stop("tasks");
      } else if (!spinner.Has("tasks")) {
        cmd = spinner.Start("tasks");
      }
      // Tested after the clearing above, so a list that has just been emptied leaves the tip in
      // place.
      if (composer.HasTip() && !tl->tasks.empty()) ClearTip();
    }
    RefreshBackgroundTaskStatus();
    return cmd;
  } else if (const auto* u = msg.As<UsageUpdateMsg>()) {
    AddUsage(total_usage, *u);
    AddUsage(turn_usage, *u);
  } else if (const auto* r = msg.As<UpdateRetryMsg>()) {
    // While a notice is held, a further retry rewrites its text, so several attempts in a row take
    // up one block.
    if (retry_msg) {
      retry_msg->SetText(r->text);
    } else {
      retry_msg = std::make_shared<conversation::SystemMessage>(r->text);
      retry_msg->SetLive(true);
      content.AddMessage(retry_msg);
    }
  } else if (const auto* sys = msg.As<AddSystemMsg>()) {
    content.AddMessage(std::make_shared<conversation::SystemMessage>(sys->text));
  } else if (const auto* err = msg.As<AddErrorMsg>()) {
    SealRetryMsg();
    content.AddMessage(std::make_shared<conversation::ErrorMessage>(err->text));
  } else if (const auto* ic = msg.As<InterjectConsumedMsg>()) {
    content.CommitPendingInterject(ic->id);
  } else if (const auto* ir = msg.As<InterjectRejectedMsg>()) {
    content.RejectPendingSteer(ir->id);
  } else if (const auto* sg = msg.As<SuggestionMsg>()) {
    // Only the suggestion of this session's latest turn is kept; the
    // closing steps show it as the placeholder.
    if (!sg->session_id.empty() && sg->session_id != app_.SessionID()) return termui::Cmd();
    // A turn_id of 0 skips this check. With last_turn_id "7", a suggestion for turn 6 is dropped
    // and one for turn 7 kept; with no usable last id, the suggestion's own turn is recorded as
    // the latest.
    if (sg->turn_id > 0) {
      const int64_t last = ParseTurnID(suggestion.last_turn_id);
      if (last > 0 && last != sg->turn_id) return termui::Cmd();
      if (last == 0) suggestion.last_turn_id = std::to_string(sg->turn_id);
    }
    suggestion.text = sg->text;
  } else if (msg.Is<PlanModeChangedMsg>()) {
    if (modes != nullptr) SyncInputModeFromPermissionState();
    if (running && content.TaskList()) content.TaskList()->SetRunning(DefaultRunningLabel());
  } else if (const auto* resp = msg.As<AgentResponseMsg>()) {
    return HandleAgentResponse(*resp);
  } else {
    return std::nullopt;
  }
  return termui::Cmd();
}

}  // namespace zedod::cli::tui::core
