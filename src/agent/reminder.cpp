// The reminder collection and the skills, plan-mode and context-usage
// providers.
#include "agent/reminder.h"

#include <algorithm>

#include "agent/agent.h"
#include "base/crypto.h"
#include "message/utils.h"
#include "prompt/prompt.h"
#include "provider/model_config.h"
#include "skill/skill.h"

namespace zedod::agent {

namespace {

// Both tags carry the newline that parts them from the text. Wrapping and extracting share these
// constants, so that extracting gives back the exact text that was wrapped; RecoverHash depends on
// that.
constexpr std::string_view kOpenTag = "<system-reminder>\n";
constexpr std::string_view kCloseTag = "\n</system-reminder>";

bool HasPoint(const std::vector<int>& points, int point) {
  return std::find(points.begin(), points.end(), point) != points.end();
}

// Words joined by one blank.
std::string SanitizeDescription(std::string_view text) {
  // Leading and trailing white space disappears and each inner run, newlines included, becomes one
  // blank: " a\n  b " gives "a b". A description of only white space gives an empty string.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// The hash of the last block from `source` in the conversation, or "".
std::string RecoverHash(const std::vector<message::Message>& messages, std::string_view source) {
  // Goes from the newest message backwards, so an older list that has since been replaced is not
  // the one compared.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    for (const auto& b : it->content) {
      const auto* t = std::get_if<message::TextBlock>(&b);
      if (t != nullptr && t->reminder_source == source) {
        // The tags must come off first: the skills provider hashes its text before Collect wraps
        // it, and a hash of the wrapped text would never match.
        return base::Sha256Hex(ExtractReminderText(t->text));
      }
    }
  }
  return {};
}

bool HasUserBlockFrom(const std::vector<message::Message>& messages, std::string_view source) {
  for (const auto& m : messages) {
    // Only user messages count here, unlike in RecoverHash, which looks at messages of any role.
    if (m.role != message::kRoleUser) continue;
    for (const auto& b : m.content) {
      const auto* t = std::get_if<message::TextBlock>(&b);
      if (t != nullptr && t->reminder_source == source) return true;
    }
  }
  return false;
}

}  // namespace

std::string WrapReminderText(std::string_view text, std::string_view source) {
  if (source == "task_notification") return std::string(text);
  std::string out;
  out.reserve(text.size() + kOpenTag.size() + kCloseTag.size());
  out.append(kOpenTag).append(text).append(kCloseTag);
  return out;
}

// Each tag is removed on its own, and text without tags comes back unchanged. The result is a view
// into the argument and is valid only as long as that text lives.
std::string_view ExtractReminderText(std::string_view text) {
  if (text.size() > kOpenTag.size() - 1 && text.starts_with(kOpenTag)) {
    text.remove_prefix(kOpenTag.size());
  }
  if (text.size() > kCloseTag.size() - 1 && text.ends_with(kCloseTag)) {
    text.remove_suffix(kCloseTag.size());
  }
  return text;
}

// Asks the providers in list order, so their order is the order of the blocks. A failing provider
// is reported and skipped, and the blocks gathered before it are kept.
base::Result<std::vector<message::ContentBlock>> ReminderSet::Collect(const base::Context& ctx,
                                                                      int point) {
  (void)ctx;
  std::vector<message::ContentBlock> blocks;
  // The conversation is read only when some provider listens at this point.
  std::optional<message::MessageList> messages;
  std::string session_id;
  for (const auto& p : providers_) {
    // Points() is asked anew on each collection because its answer may change: plan mode listens
    // after tools only while it is on.
    if (!HasPoint(p->Points(), point)) continue;
    if (!messages) {
      // Fetched once and then shared, so the providers of one point see the same conversation and
      // not each other's new blocks. A missing callback stands for an empty conversation.
      messages = host_.messages ? host_.messages() : message::MessageList{};
      if (host_.session_id) session_id = host_.session_id();
    }
    // Holds a reference to the messages, which is why the list is kept outside the loop.
    ReminderContext rc{session_id, messages->vec()};
    const std::string name = p->Name();
    if (p->Multiple()) {
      auto texts = p->ProvideMultiple(point, rc);
      if (!texts) {
        ReportError(name, texts.error());
        continue;
      }
      for (auto& t : *texts) {
        if (t.empty()) continue;
        blocks.push_back(message::NewReminderBlock(WrapReminderText(t, name), name));
      }
      continue;
    }
    auto r = p->Provide(point, rc);
    if (!r) {
      ReportError(name, r.error());
      continue;
    }
    if (r->text.empty()) continue;
    // The source is stored with the block and searched for later: plan mode sends
    // "plan_mode_enter" in place of its name so that HasUserBlockFrom can find that block again.
    // It also decides whether the text gets tags.
    std::string source = r->source.empty() ? name : r->source;
    blocks.push_back(message::NewReminderBlock(WrapReminderText(r->text, source), source));
  }
  return blocks;
}

void ReminderSet::ResetCaches() {
  for (const auto& p : providers_) p->ResetCache();
}

void ReminderSet::ReportError(const std::string& provider, const base::Error& err) {
  // Without an emitter the error is dropped, and Collect still goes on with the next provider.
  if (!host_.emit) return;
  event::ReminderErrorEvent e{.provider = provider,
                              .message = fmt::format("reminder provider \"{}\": {}", provider,
                                                     err.What())};
  if (host_.base_event) e.base = host_.base_event(event::kTypeReminderError);
  host_.emit(std::move(e));
}

// --- Skills ---

base::Result<ReminderResult> SkillReminderProvider::Provide(int point, const ReminderContext& ctx) {
  (void)point;
  if (!loader_) return ReminderResult{};
  auto skills = loader_->LoadSkills();
  if (!skills) return base::Fail(skills.error());
  // With no hash at hand, after a start or a cache reset, the conversation itself tells what the
  // model has already seen. A resumed session with an unchanged list is therefore not told again.
  if (last_hash_.empty()) last_hash_ = RecoverHash(ctx.messages, Name());
  if (!skills->empty()) {
    std::vector<prompt::SkillEntry> entries;
    entries.reserve(skills->size());
    for (const auto& s : *skills) {
      entries.push_back({s.name, SanitizeDescription(s.description)});
    }
    std::string text = prompt::RenderSkills(entries);
    // The hash covers the rendered text, so a change that SanitizeDescription evens out, such as a
    // different line break in a description, does not send the list again.
    std::string hash = base::Sha256Hex(text);
    if (hash == last_hash_) return ReminderResult{};
    last_hash_ = std::move(hash);
    return ReminderResult{std::move(text), {}};
  }
  if (!last_hash_.empty()) {
    last_hash_.clear();
    return ReminderResult{prompt::RenderSkills({}), {}};
  }
  return ReminderResult{};
}

// --- Plan mode ---

std::vector<int> PlanModeReminderProvider::Points() const {
  if (agent_->PlanMode()) return {kReminderBeforePrompt, kReminderAfterTools};
  // The point before a prompt is needed even while plan mode is off, or the pending exit reminder
  // would never be delivered.
  return {kReminderBeforePrompt};
}

base::Result<ReminderResult> PlanModeReminderProvider::Provide(int point,
                                                               const ReminderContext& ctx) {
  if (point != kReminderBeforePrompt && point != kReminderAfterTools) return ReminderResult{};
  // Looked up before the plan lock is taken. It turns false again when the enter block has left
  // the conversation, and the instructions are then sent anew.
  const bool entered = HasUserBlockFrom(ctx.messages, "plan_mode_enter");
  ReminderResult out;
  auto enter = [&out](const PlanState& s) {
    std::string dir = s.plans_dir.empty() ? std::string(kDefaultPlansDir) : s.plans_dir;
    out = {prompt::RenderPlanEnter(dir, s.last_plan_file), "plan_mode_enter"};
  };
  // The flags and the counter change under the agent's plan lock, which the
  // host's plan switch and the run-state writer take too.
  agent_->WithPlanState([&](PlanState& s) {
    // Before a prompt, one reminder at most goes out, and a pending enter comes before a pending
    // exit. Each flag is cleared as it is used, so a switch is announced once. Without a flag, the
    // enter text is sent only if plan mode is active and the conversation lacks it.
    if (point == kReminderBeforePrompt) {
      if (s.pending_enter_reminder) {
        s.pending_enter_reminder = false;
        enter(s);
      } else if (s.pending_exit_reminder) {
        s.pending_exit_reminder = false;
        out = {prompt::RenderPlanExit(s.last_plan_file), "plan_mode_exit"};
      } else if (s.active && !entered) {
        enter(s);
      }
      return;
    }
    // Checked again under the lock, because plan mode may have been switched off since Points()
    // was asked.
    if (!s.active) return;
    if (s.pending_enter_reminder) {
      s.pending_enter_reminder = false;
      enter(s);
    } else if (entered) {
      // Counts only batches after which the enter text is already in the conversation. Starting
      // from 0, the calls reaching 5, 10 and 15 send the periodic text and those between send
      // nothing.
      ++s.tool_result_count;
      if (s.tool_result_count % 5 == 0) {
        // Names the plan file if one is known, otherwise the configured folder, otherwise the
        // default folder.
        std::string ref = !s.last_plan_file.empty() ? s.last_plan_file
                          : s.plans_dir.empty()     ? std::string(kDefaultPlansDir)
                                                    : s.plans_dir;
        out = {prompt::RenderPlanPeriodic(ref), "plan_mode_periodic"};
      }
    } else {
      enter(s);
    }
  });
  return out;
}

// --- Context usage ---

base::Result<ReminderResult> ContextUsageReminderProvider::Provide(int point,
                                                                   const ReminderContext& ctx) {
  (void)point;
  const provider::ModelConfig* cfg = provider::GetModelConfig(model_ ? model_() : std::string());
  // An unknown model and a window below one million tokens both end here, before the estimate is
  // computed.
  if (cfg == nullptr || cfg->context_window < 1'000'000) return ReminderResult{};
  auto estimate = estimate_ ? estimate_(ctx.messages) : std::nullopt;
  if (!estimate) return ReminderResult{};
  // The comparison is strict: with a window of 1,000,000 tokens an estimate of 400,000 adds
  // nothing and 400,001 adds the advice. Nothing records that it was sent, so it comes with each
  // prompt while the estimate stays above the mark.
  if (static_cast<double>(*estimate) > 0.4 * static_cast<double>(cfg->context_window)) {
    // The closing tag begins with its own newline, so those at the end of the text are cut to
    // avoid blank lines before it.
    std::string text = prompt::Text(prompt::kReminderContextUsage);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return ReminderResult{std::move(text), {}};
  }
  return ReminderResult{};
}

}  // namespace zedod::agent
