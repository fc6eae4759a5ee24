// The stored conversation replayed as blocks (see history.h).
#include "cli/tui/core/history.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

#include "base/json.h"
#include "base/path.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/subagent.h"
#include "cli/tui/core/channel.h"
#include "cli/tui/core/hidden_tools.h"
#include "cli/tui/core/tool_error.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/os/bounded_read.h"

namespace zedod::cli::tui::core {

namespace {

using conversation::AssistantMessage;
using conversation::BashLocalMessage;
using conversation::CommandMessage;
using conversation::ErrorMessage;
using conversation::SubAgentEntry;
using conversation::SubAgentMessage;
using conversation::SystemMessage;
using conversation::ThinkingMessage;
using conversation::UserInputMessage;

// Error lines of failed calls are cut to this many columns.
constexpr int kErrorColumns = 200;
// A plan file larger than this is left out of the replay.
constexpr std::size_t kMaxPlanFileBytes = std::size_t{4} << 20;

// The reminder that carried a message typed during a turn into a tool
// result: kInterjectHead, the text, then "\n\nIMPORTANT:" and the rest of
// that line, then "\n</system-reminder>".
constexpr std::string_view kInterjectHead =
    "<system-reminder>\nThe user sent a new message while you were working:\n";
constexpr std::string_view kInterjectTail = "\n\nIMPORTANT:";
constexpr std::string_view kReminderClose = "\n</system-reminder>";

// The text of the first interjection reminder in `content`: the shortest
// text after the first head that the tail and the close follow. Later heads
// can only find a subset of the tails the first one sees, so the first head
// decides.
std::string_view FirstInterjection(std::string_view content) {
  const size_t head = content.find(kInterjectHead);
  if (head == std::string_view::npos) return {};
  const size_t from = head + kInterjectHead.size();
  for (size_t at = content.find(kInterjectTail, from); at != std::string_view::npos;
       at = content.find(kInterjectTail, at + 1)) {
    const size_t line_end = content.find('\n', at + kInterjectTail.size());
    if (line_end == std::string_view::npos) return {};
    if (content.substr(line_end).starts_with(kReminderClose)) {
      return content.substr(from, at - from);
    }
  }
  return {};
}

// A stored prompt as the user saw it: a channel prompt in its display form.
std::string ShownPrompt(std::string_view text) {
  if (text.starts_with("<channel ")) return FormatChannelDisplay(text);
  return std::string(text);
}

// The "file_path" of a tool call's input; empty when the input is not a
// JSON object or holds no such string.
std::string InputFilePath(std::string_view input) {
  auto parsed = base::json::Parse(input);
  if (!parsed || !parsed->is_object()) return {};
  std::string path;
  if (!base::json::ReadString(*parsed, "file_path", path)) return {};
  return path;
}

// One replay's state: which tool each call id named, the last tool used
// and the last plan file written, and the open sub-agent group.
class TranscriptReplay {
 public:
  TranscriptReplay(std::string_view plans_dir, ContentState& content, int& image_counter)
      : content_(content), image_counter_(image_counter) {
    if (!plans_dir.empty()) plans_prefix_ = base::path::Clean(plans_dir) + "/";
  }

  void Run(const std::vector<message::Message>& messages) {
    size_t first = 0;
    for (size_t i = messages.size(); i-- > 0;) {
      const auto& meta = messages[i].meta;
      if (meta && meta->kind == message::kKindSummary) {
        content_.AddMessage(std::make_shared<SystemMessage>(i18n::T("history.compacted", i + 1)));
        first = i + 1;
        break;
      }
    }
    for (size_t i = first; i < messages.size(); ++i) {
      const message::Message& m = messages[i];
      if (m.role == message::kRoleUser) {
        for (const message::ContentBlock& b : m.content) UserBlock(b);
      } else if (m.role == message::kRoleAssistant) {
        group_ = nullptr;
        for (const message::ContentBlock& b : m.content) AssistantBlock(b);
        group_ = nullptr;
      }
    }
    PlanFile();
  }

 private:
  void Add(conversation::MessagePtr block) { content_.AddMessage(std::move(block)); }

  void UserBlock(const message::ContentBlock& block) {
    if (const auto* t = std::get_if<message::TextBlock>(&block)) {
      UserText(*t);
    } else if (std::holds_alternative<message::ImageBlock>(block)) {
      ++image_counter_;
    } else if (const auto* r = std::get_if<message::ToolResultBlock>(&block)) {
      ToolResult(*r);
    }
  }

  void UserText(const message::TextBlock& block) {
    const std::string& text = block.text;
    if (!block.reminder_source.empty() || text.starts_with("<local-command-caveat>")) return;
    if (text.starts_with("<local-command>")) {
      Add(std::make_shared<CommandMessage>(ExtractTagContent(text, "command-name")));
      std::string output = ExtractTagContent(text, "command-output");
      if (!output.empty()) Add(std::make_shared<SystemMessage>(std::move(output)));
    } else if (text.starts_with("<command>/")) {
      Add(std::make_shared<CommandMessage>(ExtractTagContent(text, "command")));
    } else if (text.starts_with("<bash-input>")) {
      auto shell = std::make_shared<BashLocalMessage>(ExtractTagContent(text, "bash-input"), "");
      shell->SetDone();
      Add(std::move(shell));
    } else if (text.starts_with("<bash-stdout>")) {
      const std::string output =
          ExtractTagContent(text, "bash-stdout") + ExtractTagContent(text, "bash-stderr");
      // The output belongs to the command replayed just before it.
      if (auto shell = std::dynamic_pointer_cast<BashLocalMessage>(content_.LastMessage())) {
        shell->AppendOutput(output);
        shell->SetDone();
      } else {
        auto orphan = std::make_shared<BashLocalMessage>("", output);
        orphan->SetDone();
        Add(std::move(orphan));
      }
    } else {
      Add(std::make_shared<UserInputMessage>(ShownPrompt(text)));
    }
  }

  void ToolResult(const message::ToolResultBlock& result) {
    std::string name;
    if (auto it = names_.find(result.tool_use_id); it != names_.end()) name = it->second;
    if (result.is_error) {
      // A denied or failed call is not drawn as a success.
      if (auto tool = content_.GetToolMessage(result.tool_use_id)) {
        tool->SetDone("", "", true, nlohmann::json());
      }
      if (name == "Agent") {
        Add(std::make_shared<ErrorMessage>("Agent: " +
                                           textwidth::Truncate(result.content, kErrorColumns)));
      } else if (!IsHiddenTool(name) && name != "ExitPlanMode") {
        Add(std::make_shared<ErrorMessage>(
            name + ": " +
            textwidth::Truncate(SummarizeToolError(name, result.content), kErrorColumns)));
      }
    } else if (auto tool = content_.GetToolMessage(result.tool_use_id)) {
      tool->SetDone("", result.content, false, nlohmann::json());
    }
    const std::string_view typed = FirstInterjection(result.content);
    if (!typed.empty()) Add(std::make_shared<UserInputMessage>(ShownPrompt(typed)));
  }

  void AssistantBlock(const message::ContentBlock& block) {
    if (const auto* t = std::get_if<message::TextBlock>(&block)) {
      group_ = nullptr;
      auto reply = std::make_shared<AssistantMessage>(t->text + "\n");
      reply->Seal();
      Add(std::move(reply));
    } else if (const auto* th = std::get_if<message::ThinkingBlock>(&block)) {
      group_ = nullptr;
      if (th->thinking.empty()) return;
      auto thinking = std::make_shared<ThinkingMessage>(th->thinking + "\n");
      thinking->Seal();
      Add(std::move(thinking));
    } else if (const auto* u = std::get_if<message::ToolUseBlock>(&block)) {
      ToolUse(*u);
    }
  }

  void ToolUse(const message::ToolUseBlock& use) {
    names_[use.id] = use.name;
    last_tool_ = use.name;
    if ((use.name == "Write" || use.name == "Edit") && !plans_prefix_.empty()) {
      const std::string path = InputFilePath(use.input.text);
      if (!path.empty() && base::path::Clean(path).starts_with(plans_prefix_)) {
        last_plan_path_ = path;
      }
    }
    if (use.name == "Agent") {
      if (!group_) {
        group_ = std::make_shared<SubAgentMessage>();
        Add(group_);
      }
      const conversation::AgentInfo info = conversation::ExtractAgentInfo(use.input.text);
      SubAgentEntry entry;
      entry.agent_name = info.subagent_type;
      entry.description = info.description;
      entry.prompt = info.prompt;
      entry.done = true;
      group_->entries.push_back(std::move(entry));
      return;
    }
    group_ = nullptr;
    auto tool = content_.AddToolMessage(use.name, use.id);
    tool->AppendArgs(use.input.text);
    tool->SetDone(use.input.text, "", false, nlohmann::json());
  }

  void PlanFile() {
    if (last_tool_ != "ExitPlanMode" || last_plan_path_.empty()) return;
    auto text = platform::os::ReadRegularFile(last_plan_path_, kMaxPlanFileBytes);
    if (!text) return;
    auto plan =
        std::make_shared<AssistantMessage>(i18n::T("plan.file_header", last_plan_path_, *text));
    plan->Seal();
    Add(std::move(plan));
  }

  ContentState& content_;
  int& image_counter_;
  std::string plans_prefix_;  // the cleaned plans folder and "/"; empty: none
  std::unordered_map<std::string, std::string> names_;
  std::string last_tool_;
  std::string last_plan_path_;
  std::shared_ptr<SubAgentMessage> group_;
};

}  // namespace

std::string ExtractTagContent(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  const size_t from = start + open.size();
  const size_t end = text.find(close, from);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(from, end - from));
}

void ReplayHistory(const std::vector<message::Message>& messages, std::string_view plans_dir,
                   ContentState& content, int& image_counter) {
  TranscriptReplay(plans_dir, content, image_counter).Run(messages);
}

}  // namespace zedod::cli::tui::core
