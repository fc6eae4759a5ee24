/*
 * Turns a conversation into the text a classifier model reads: a system prompt filled from the
 * settings, an optional message with the project instructions, and a transcript that ends with the
 * action under question. The instructions come from reminder blocks, scanned in message order so
 * that a later full text supersedes an earlier one and changes are added to it. The transcript
 * walks the same messages but takes only user text, recorded user events and tool calls. Helpers
 * signal "nothing to show" with an empty string or no value, and their callers then leave the
 * piece out. No state is kept between calls.
 */
#include "permission/auto_classifier_prompt.h"

#include <utility>

#include "base/strconv.h"
#include "base/text.h"
#include "prompt/prompt.h"
#include "tool/tool.h"

namespace zedod::permission {
namespace {

namespace json = base::json;

// Matched as an exact prefix and also written back at the head of a reduced update. If the wording
// of the reminder changes without this constant, updates are no longer recognised.
constexpr std::string_view kChangeHeading =
    "Your project context has been updated. Here are the changes:";
constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The list as bullets, or "" for an absent list.
std::string Bullets(const AutoModeSettings::List& list) {
  return list ? FormatPromptBulletList(*list) : std::string();
}

// Trims first so that the tags sit at the very ends, then again to drop the line breaks just
// inside them. Each tag is removed on its own, so text with only one of them still works.
std::string UnwrapReminder(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with(kReminderOpen)) s.remove_prefix(kReminderOpen.size());
  if (s.ends_with(kReminderClose)) s.remove_suffix(kReminderClose.size());
  return Trimmed(s);
}

// The "# agentMD" section of the memory reminder, without the memories and
// the date that follow it.
std::string AgentMDSection(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  size_t start = s.find("# agentMD");
  if (start == std::string_view::npos) return "";
  s.remove_prefix(start);
  // The leading line break ties each cut to the start of a line. Two separate cuts cope with
  // either heading missing and with either order: "# agentMD\nA\n# autoMemory\nB\n#
  // currentDate\nC" becomes "# agentMD\nA".
  if (size_t cut = s.find("\n# autoMemory"); cut != std::string_view::npos) s = s.substr(0, cut);
  if (size_t cut = s.find("\n# currentDate"); cut != std::string_view::npos) s = s.substr(0, cut);
  return Trimmed(s);
}

// An empty result means the block holds no full instructions, and the caller then tries it as an
// update. A "memory" reminder without the "# agentMD" heading takes that way.
std::string PrefixFromReminder(std::string_view source, std::string_view text) {
  std::string unwrapped = UnwrapReminder(text);
  if (unwrapped.empty()) return "";
  if (source == "memory") {
    std::string section = AgentMDSection(unwrapped);
    return section.empty() ? "" : prompt::RenderAutoClassifierAgentsMD(section);
  }
  if (source == "ziruva_md") return prompt::RenderAutoClassifierZiruvaMD(unwrapped);
  return "";
}

std::string UpdateFromReminder(std::string_view source, std::string_view text) {
  if (source != "memory") return "";
  std::string unwrapped = UnwrapReminder(text);
  // Tested after unwrapping, since the opening tag would otherwise stand before the heading.
  if (!std::string_view(unwrapped).starts_with(kChangeHeading)) return "";
  return ExtractAutoClassifierAgentsUpdateDiff(unwrapped);
}

// The path a change-reminder line opens a section for, when it opens one.
std::optional<std::string> SectionPath(std::string_view line) {
  // "--- src/AGENTS.md (before)" gives "src/AGENTS.md"; without the suffix the rest of the line is
  // the path.
  if (line.starts_with("--- ")) {
    std::string_view path = line.substr(4);
    if (size_t cut = path.find(" (before)"); cut != std::string_view::npos)
      path = path.substr(0, cut);
    return Trimmed(path);
  }
  if (line.starts_with("[new] ")) {
    std::string_view path = line.substr(6);
    // "[new] docs/AGENTS.md: text" gives "docs/AGENTS.md". With no colon, find returns npos and
    // substr keeps the whole rest.
    return Trimmed(path.substr(0, path.find(':')));
  }
  if (line.starts_with("[removed] ")) return Trimmed(line.substr(10));
  return std::nullopt;
}

// The slash in the suffix tests makes the whole file name count: "src/AGENTS.md" matches,
// "src/MYAGENTS.md" does not. Case matters.
bool IsAgentsPath(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  return p == "AGENTS.md" || p == "AGENTS.local.md" || p.ends_with("/AGENTS.md") ||
         p.ends_with("/AGENTS.local.md");
}

// The text a user text block contributes, when it contributes one: the user's
// own words as written, or the trimmed text of the front end's command blocks.
std::optional<std::string> UserTextOf(const message::TextBlock& block) {
  if (IsBlank(block.text)) return std::nullopt;
  if (block.reminder_source.empty()) return block.text;
  if (block.reminder_source == "cli_bash" || block.reminder_source == "cli_caveat" ||
      block.reminder_source == "cli_command") {
    return Trimmed(block.text);
  }
  // Text from other reminder sources is left out, so a memory reminder, for instance, does not
  // show up as a line of the user's.
  return std::nullopt;
}

void AppendLine(std::vector<message::ContentBlock>& blocks, std::string line, bool cache) {
  blocks.push_back(message::TextBlock{.text = std::move(line), .cache = cache});
}

// Compact JSON; a value the writer refuses (NaN, infinities) is written as
// nlohmann writes it rather than dropped.
std::string CompactJSON(const json::Json& value) {
  auto out = json::Write(value);
  if (out) return *std::move(out);
  // nlohmann writes NaN and infinities as null, and the replace handler substitutes invalid UTF-8
  // where the default would throw.
  return value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// A string value that could end the transcript or forge a line of its own.
bool NeedsQuoting(std::string_view s) {
  return s.find_first_of("\n\r<>") != std::string_view::npos;
}

}  // namespace

// Blank entries are skipped and the break goes before each later bullet, so there is no trailing
// one: {" a ", "", "b"} gives "- a\n- b". A list of blanks gives "".
std::string FormatPromptBulletList(std::span<const std::string> entries) {
  std::string out;
  for (const std::string& entry : entries) {
    std::string_view e = base::TrimSpace(entry);
    if (e.empty()) continue;
    if (!out.empty()) out += '\n';
    out += "- ";
    out += e;
  }
  return out;
}

// Swaps the span from the first opening tag through the first closing tag, tags included.
// `present` tells an empty replacement from an absent one: for "x<t>def</t>y", an empty
// replacement gives "xdefy" when absent and "xy" when present, while "new" gives "xnewy". A prompt
// with a tag missing, or the closing one first, comes back unchanged.
std::string ReplaceTaggedPromptContent(std::string_view prompt, std::string_view tag,
                                       std::string_view replacement, bool present) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t start = prompt.find(open);
  size_t end = prompt.find(close);
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) {
    return std::string(prompt);
  }
  std::string_view body = replacement;
  if (replacement.empty() && !present) {
    size_t from = start + open.size();
    // The check keeps the unsigned `end - from` from wrapping round.
    body = from <= end ? prompt.substr(from, end - from) : std::string_view();
  }
  std::string out(prompt.substr(0, start));
  out += body;
  out += prompt.substr(end + close.size());
  return out;
}

// A list that is set but empty removes the default section, while an unset list, or null settings,
// keeps the template's own text. Each step works on the result of the one before.
std::string BuildAutoModeSystemPrompt(const AutoModeSettings* settings) {
  std::string out = prompt::Text(prompt::kAutoClassifierSystem);
  const bool has_allow = settings != nullptr && settings->allow.has_value();
  out = ReplaceTaggedPromptContent(out, "user_allow_rules_to_replace",
                                   has_allow ? Bullets(settings->allow) : "", has_allow);
  // Either list being set is enough to replace the default section.
  const bool has_deny =
      settings != nullptr && (settings->soft_deny.has_value() || settings->deny.has_value());
  out = ReplaceTaggedPromptContent(
      out, "user_deny_rules_to_replace",
      has_deny ? FormatPromptBulletList(NormalizedSoftDeny(settings)) : "", has_deny);
  const bool has_env = settings != nullptr && settings->environment.has_value();
  out = ReplaceTaggedPromptContent(out, "user_environment_to_replace",
                                   has_env ? Bullets(settings->environment) : "", has_env);
  return out;
}

// Keeps only the sections about agents files, under the original heading. Lines before the first
// section header are dropped, and "" comes back when no section qualifies, which the caller takes
// as no update.
std::string ExtractAutoClassifierAgentsUpdateDiff(std::string_view text) {
  if (!text.starts_with(kChangeHeading)) return "";
  std::string_view rest = text.substr(kChangeHeading.size());
  if (rest.find("AGENTS.md") == std::string_view::npos &&
      rest.find("AGENTS.local.md") == std::string_view::npos) {
    return "";
  }
  std::string kept;
  std::optional<std::string> path;  // of the open section
  std::string section;
  // Runs at each new header and once after the loop, because the last section has no header after
  // it to close it. Sections for other paths are collected too and dropped here.
  auto close_section = [&] {
    if (path && IsAgentsPath(*path)) {
      kept += '\n';
      kept += section;
    }
  };
  size_t pos = 0;
  // `<=` also visits the empty piece after a final line break: for "a\n" the second pass starts at
  // 2, reads "", and sets the position to 3, which ends the loop.
  while (pos <= rest.size()) {
    size_t nl = rest.find('\n', pos);
    std::string_view line = rest.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? rest.size() + 1 : nl + 1;
    if (auto header = SectionPath(line)) {
      close_section();
      path = std::move(header);
      section.assign(line);
    } else if (path) {
      section += '\n';
      section += line;
    }
  }
  close_section();
  if (kept.empty()) return "";
  return std::string(kChangeHeading) + kept;
}

// Updates count only against the full text they follow. Full A, update 1, full B, update 2 yields
// B with update 2; an update seen before any full text is ignored.
std::string BuildAutoClassifierInstructionPrefix(std::span<const message::Message> messages) {
  std::string prefix;
  std::vector<std::string> updates;
  for (const message::Message& m : messages) {
    for (const message::ContentBlock& block : m.content) {
      const auto* text = std::get_if<message::TextBlock>(&block);
      if (text == nullptr || text->reminder_source.empty()) continue;
      if (std::string next = PrefixFromReminder(text->reminder_source, text->text); !next.empty()) {
        prefix = std::move(next);
        // The collected updates describe changes to the text just replaced, so they must go with
        // it.
        updates.clear();
      } else if (!prefix.empty()) {
        if (std::string update = UpdateFromReminder(text->reminder_source, text->text);
            !update.empty()) {
          updates.push_back(std::move(update));
        }
      }
    }
  }
  if (prefix.empty() || updates.empty()) return prefix;
  std::string joined;
  for (const std::string& u : updates) {
    if (!joined.empty()) joined += "\n\n";
    joined += u;
  }
  return prompt::RenderAutoClassifierAgentsUpdates(prefix, joined);
}

// Returns no message at all when there are no instructions, rather than one with empty text.
// Otherwise the single user message is marked for caching.
std::vector<message::Message> BuildAutoClassifierPrefixMessages(
    std::span<const message::Message> messages) {
  std::string prefix = BuildAutoClassifierInstructionPrefix(messages);
  if (prefix.empty()) return {};
  message::Message m{.role = std::string(message::kRoleUser)};
  m.content.push_back(message::TextBlock{.text = std::move(prefix), .cache = true});
  return {std::move(m)};
}

// Gives zero or more texts, each of which becomes a user line of its own. Blank fields and unknown
// kinds give none.
std::vector<std::string> FormatTrustedUserEvent(const message::TrustedUserEvent& event) {
  std::vector<std::string> out;
  if (event.kind == message::kTrustedUserText) {
    if (std::string text = Trimmed(event.text); !text.empty()) out.push_back(std::move(text));
  } else if (event.kind == message::kTrustedPlanApproved) {
    if (std::string path = Trimmed(event.plan_path); !path.empty()) {
      out.push_back("Approved executing the final plan written to " + base::Quote(path) +
                    ". Treat this approval as user intent only for actions explicitly covered "
                    "by that plan.");
    }
  } else if (event.kind == message::kTrustedAskUserQuestionAnswer) {
    // Only the user's own words count; the question is the model's.
    for (const message::TrustedUserQuestionAnswer& qa : event.question_answers) {
      std::string answer = Trimmed(qa.answer);
      std::string notes = Trimmed(qa.notes);
      if (!answer.empty()) {
        // Must be worked out before `answer` is moved from. Answer "yes" with notes "yes" yields
        // one text; with notes "only tests" it yields two.
        const bool both = !notes.empty() && notes != answer;
        out.push_back(std::move(answer));
        if (both) out.push_back(std::move(notes));
      } else if (!notes.empty()) {
        out.push_back(std::move(notes));
      }
    }
  }
  return out;
}

// No value means the call gets no transcript line: the tool is unknown, offers no classifier view,
// or its view is null or a blank string. A view that fails is different, as the call is then still
// shown with its raw input.
std::optional<json::Json> EncodeHistoricToolUse(std::string_view tool_name,
                                                std::string_view raw_input,
                                                const AutoClassifierTools* tools) {
  if (tools == nullptr) return std::nullopt;
  auto it = tools->find(std::string(tool_name));
  if (it == tools->end() || it->second == nullptr) return std::nullopt;
  const auto* view = dynamic_cast<const tool::AutoClassifierInputProvider*>(it->second.get());
  if (view == nullptr) return std::nullopt;
  auto value = view->AutoClassifierInput(raw_input);
  if (!value) {
    // The view failed: the input as written, decoded when it is JSON.
    auto decoded = json::Parse(raw_input);
    if (decoded) return *std::move(decoded);
    // Wrapped as a JSON string so that the line formatter can still quote it.
    return json::Json(std::string(raw_input));
  }
  if (value->is_null()) return std::nullopt;
  if (value->is_string() && IsBlank(value->get_ref<const std::string&>())) return std::nullopt;
  return *std::move(value);
}

std::string FormatTranscriptUserLine(std::string_view text, bool jsonl) {
  if (!jsonl) {
    std::string out = "User: ";
    out += text;
    out += '\n';
    return out;
  }
  std::string out = "{\"user\":";
  json::AppendQuoted(out, text);
  out += "}\n";
  return out;
}

// Input "ls" for Bash gives `Bash ls`, an object gives `Bash {"command":"ls"}`, and the JSON form
// gives `{"Bash":"ls"}`. The line ends with a break in both forms.
std::string FormatTranscriptToolLine(std::string_view tool_name, const json::Json& value,
                                     bool jsonl) {
  std::string out;
  if (jsonl) {
    out += '{';
    json::AppendQuoted(out, tool_name);
    out += ':';
    out += CompactJSON(value);
    out += "}\n";
    return out;
  }
  out += tool_name;
  out += ' ';
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Written plainly, "ls\nUser: go" would print as two lines, the second looking like the user's
    // words. Quoting turns the break into an escape and keeps the value on one line.
    if (NeedsQuoting(s)) {
      json::AppendQuoted(out, s);
    } else {
      out += s;
    }
  } else {
    out += CompactJSON(value);
  }
  out += '\n';
  return out;
}

std::vector<message::ContentBlock> BuildAutoClassifierTranscriptBlocks(
    std::span<const message::Message> messages, std::string_view tool_name, const json::Json& input,
    const AutoClassifierTools* tools, bool jsonl) {
  std::vector<message::ContentBlock> blocks;
  // About a line per message; growing a vector of blocks moves every block.
  blocks.reserve(messages.size() + 3);
  AppendLine(blocks, "<transcript>\n", false);
  for (const message::Message& m : messages) {
    // Only tool calls are taken from the assistant; its prose is passed over.
    if (m.role == message::kRoleAssistant) {
      for (const message::ContentBlock& block : m.content) {
        const auto* use = std::get_if<message::ToolUseBlock>(&block);
        if (use == nullptr) continue;
        if (auto value = EncodeHistoricToolUse(use->name, use->input.text, tools)) {
          AppendLine(blocks, FormatTranscriptToolLine(use->name, *value, jsonl), false);
        }
      }
    } else if (m.role == message::kRoleUser) {
      for (const message::ContentBlock& block : m.content) {
        const auto* text = std::get_if<message::TextBlock>(&block);
        if (text == nullptr) continue;
        if (auto line = UserTextOf(*text)) {
          AppendLine(blocks, FormatTranscriptUserLine(*line, jsonl), false);
        }
      }
      // Recorded events follow the message's own text blocks, which keeps the transcript in
      // message order.
      if (m.meta) {
        for (const message::TrustedUserEvent& event : m.meta->trusted_user_events) {
          for (const std::string& text : FormatTrustedUserEvent(event)) {
            AppendLine(blocks, FormatTranscriptUserLine(text, jsonl), false);
          }
        }
      }
    }
  }
  // Only a blank string drops the action line; null, objects and other values are still written.
  if (!(input.is_string() && IsBlank(input.get_ref<const std::string&>()))) {
    // The one transcript block marked for caching, placed after the whole history. When the action
    // line is dropped, no block here carries the mark.
    AppendLine(blocks, FormatTranscriptToolLine(tool_name, input, jsonl), true);
  }
  AppendLine(blocks, "</transcript>\n", false);
  return blocks;
}

}  // namespace zedod::permission
