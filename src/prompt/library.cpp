// The built-in texts and templates, the must-succeed steps and the variants.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "prompt/machinery.h"
#include "prompt/prompt.h"

namespace zedod::prompt {
namespace {

// Text() can find only the names listed here. Each listed name needs an embedded file
// "text/<name>.md", because the first call to Text() loads them all and aborts on a missing one.
// The array length is written out, so adding a name means raising it too.
constexpr std::array<std::string_view, 42> kTextNames = {
    kSystemPrompt,
    kAutoClassifierSystem,
    kAutoClassifierFastSuffix,
    kAutoClassifierThinkingSuffix,
    kMemoryReviewSystem,
    kMemoryCrossReviewSystem,
    kSummaryInstruction,
    kSummaryPreamble,
    kSuggestionInstruction,
    kSessionNameInstruction,
    kInitCommand,
    kPlanBeginResult,
    kPlanAlreadyActive,
    kPlanContinue,
    kReminderContextUsage,
    kReminderReadOnly,
    kAgentExploreSystem,
    kAgentGeneralSystem,
    kAgentExploreDescription,
    kAgentGeneralDescription,
    kToolRead,
    kToolWrite,
    kToolEdit,
    kToolBash,
    kToolGlob,
    kToolGrep,
    kToolSkill,
    kToolWebFetch,
    kToolWebSearch,
    kToolTaskCreate,
    kToolTaskGet,
    kToolTaskUpdate,
    kToolTaskList,
    kToolTaskStop,
    kToolTaskOutput,
    kToolCronCreate,
    kToolCronDelete,
    kToolCronList,
    kToolEnterPlanMode,
    kToolExitPlanMode,
    kToolAskUserQuestion,
    kToolSummarize,
};

// The position of a name is also the index of its slot in BuiltinTemplate(), so the slot array
// takes its size from this one.
constexpr std::array<std::string_view, 27> kTemplateNames = {
    "auto_classifier_ziruva_md",
    "auto_classifier_agents_md",
    "auto_classifier_agents_updates",
    "memory_extract",
    "memory_guide",
    "memory_review_input",
    "memory_review_merge",
    "memory_cross_review_input",
    "memory_cross_review_merge",
    "interject_text",
    "summary_transcript_hint",
    "side_question",
    "plan_exit_execute",
    "plan_exit_clear",
    "plan_rejected",
    "reminder_plan_enter",
    "reminder_plan_exit",
    "reminder_plan_periodic",
    "reminder_skills",
    "reminder_memory_context",
    "reminder_memory_diff",
    "reminder_filechange",
    "reminder_task_stalled",
    "reminder_task_summary",
    "tool_agent",
    "presence_create_or_match",
    "presence_track_or_complete",
};

// Templates whose surrounding white space is part of the text; every other
// template is trimmed before it is parsed.
constexpr std::array<std::string_view, 10> kVerbatimTemplates = {
    "interject_text",         "reminder_plan_enter", "reminder_plan_exit",
    "reminder_plan_periodic", "reminder_skills",     "reminder_memory_context",
    "reminder_memory_diff",   "reminder_filechange", "reminder_task_stalled",
    "reminder_task_summary",
};

// Names whose variant is a template rather than a text.
constexpr std::array<std::string_view, 1> kTemplatedVariants = {"tool_agent"};

struct ToolKeyEntry {
  std::string_view tool;
  std::string_view key;
};
// Maps the name a tool is called by to the name of its text. The two need not resemble each other:
// "BackgroundTaskStop" leads to "tool_task_stop". The cron tools have texts above but no entry
// here, so ToolKey() gives nothing for them.
constexpr std::array<ToolKeyEntry, 19> kToolKeys = {{
    {"Read", kToolRead},
    {"Write", kToolWrite},
    {"Edit", kToolEdit},
    {"Bash", kToolBash},
    {"Glob", kToolGlob},
    {"Grep", kToolGrep},
    {"Skill", kToolSkill},
    {"WebFetch", kToolWebFetch},
    {"WebSearch", kToolWebSearch},
    {"TaskCreate", kToolTaskCreate},
    {"TaskGet", kToolTaskGet},
    {"TaskUpdate", kToolTaskUpdate},
    {"TaskList", kToolTaskList},
    {"BackgroundTaskStop", kToolTaskStop},
    {"BackgroundTaskOutput", kToolTaskOutput},
    {"EnterPlanMode", kToolEnterPlanMode},
    {"ExitPlanMode", kToolExitPlanMode},
    {"AskUserQuestion", kToolAskUserQuestion},
    {"Summarize", kToolSummarize},
}};

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view s : set) {
    if (s == name) return true;
  }
  return false;
}

// Returns a view into the same bytes, so the result lives only as long as the input. For "\n  Read
// for OpenAI.\n\n", b is 3 and e is 18, which gives the 16 characters between them.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // For empty or blank input both searches give npos, and substr() would throw on that position.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The one way out for all failures here. Being noreturn, it lets callers such as BuiltinFile() end
// without a return value.
[[noreturn]] void Die(std::string_view message) {
  // A string_view need not end in a zero byte, so the length is passed as the precision.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

// Gives the bytes as embedded, white space included; each caller decides whether to trim. The name
// "tool_read" is looked up as "text/tool_read.md".
std::string_view BuiltinFile(std::string_view name) {
  std::string path = "text/" + std::string(name) + ".md";
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.path == path) return f.data;
  }
  Die("prompt: no built-in text " + std::string(name));
}

// The texts, trimmed, made together at the first use of any: they are copies.
const std::map<std::string, std::string, std::less<>>& Texts() {
  // The language runs this initialiser once, even when several threads arrive together. The map is
  // not changed afterwards, so the references that Text() hands out stay valid without a lock.
  static const auto texts = [] {
    std::map<std::string, std::string, std::less<>> t;
    for (std::string_view name : kTextNames) {
      t.emplace(std::string(name), std::string(TrimSpace(BuiltinFile(name))));
    }
    return t;
  }();
  return texts;
}

// Each template is parsed at its own first use: a run renders a few of them.
struct TemplateSlot {
  // A once_flag can be neither copied nor moved, so the slots live in an array of fixed size. The
  // optional lets a slot exist before its template is parsed.
  std::once_flag once;
  std::optional<Template> parsed;
};

}  // namespace

Template MustParse(std::string name, std::string_view text) {
  auto t = Template::Parse(std::move(name), text);
  if (!t) Die(t.error().What());
  // The template sits inside t, so a plain return of *t would copy it instead of moving it.
  return std::move(*t);
}

std::string MustRender(const Template& tmpl, const Value& data) {
  auto out = tmpl.Execute(data);
  if (!out) Die("prompt: render " + tmpl.Name() + ": " + out.error().What());
  return std::move(*out);
}

// Finds the name's slot, fills it on the first request and returns a reference into the static
// array, so the same name gives the same object each time.
const Template& BuiltinTemplate(std::string_view name) {
  static std::array<TemplateSlot, kTemplateNames.size()> slots;
  const auto it = std::find(kTemplateNames.begin(), kTemplateNames.end(), name);
  if (it == kTemplateNames.end()) Die("prompt: no built-in template " + std::string(name));
  TemplateSlot& slot = slots[static_cast<size_t>(it - kTemplateNames.begin())];
  // Threads asking for the same template wait here until it is parsed, while other templates have
  // flags of their own and are not held up. A failed parse aborts, so no caller goes on with an
  // empty slot.
  std::call_once(slot.once, [&] {
    std::string_view text = BuiltinFile(name);
    // The choice matters for the output: a file-change reminder, for example, must keep its
    // closing newline.
    if (!Contains(kVerbatimTemplates, name)) text = TrimSpace(text);
    slot.parsed.emplace(MustParse(std::string(name), text));
  });
  return *slot.parsed;
}

std::span<const std::string_view> TemplateNames() { return kTemplateNames; }
std::span<const std::string_view> TextNames() { return kTextNames; }

const std::string& Text(std::string_view name) {
  const auto& texts = Texts();
  auto it = texts.find(name);
  if (it == texts.end()) Die("prompt: no built-in text " + std::string(name));
  return it->second;
}

std::optional<std::string_view> ToolKey(std::string_view tool_name) {
  for (const ToolKeyEntry& e : kToolKeys) {
    if (e.tool == tool_name) return e.key;
  }
  return std::nullopt;
}

// ---- variants ----

std::optional<std::string> Variants::Text(std::string_view name, std::string_view scheme) const {
  // A const method cannot use operator[], and a lookup must not add an empty scheme anyway. An
  // unknown scheme and a known scheme without this name both give nothing.
  auto s = texts.find(scheme);
  if (s == texts.end()) return std::nullopt;
  auto t = s->second.find(name);
  if (t == s->second.end()) return std::nullopt;
  return t->second;
}

// The result refers either into this object or to the caller's fallback, so both must outlive its
// use. Passing a temporary as the fallback would leave a dangling reference.
const Template& Variants::TemplateOr(std::string_view name, std::string_view scheme,
                                     const Template& fallback) const {
  auto s = templates.find(scheme);
  if (s == templates.end()) return fallback;
  auto t = s->second.find(name);
  return t == s->second.end() ? fallback : t->second;
}

// Cuts each path into scheme and name. "variants/openai/tool_read.md" becomes
// "openai/tool_read.md", the slash is at 6, and dropping 3 of the 12 characters of "tool_read.md"
// leaves "tool_read".
Variants LoadVariants(std::span<const EmbeddedFile> files) {
  constexpr std::string_view kRoot = "variants/";
  constexpr std::string_view kExt = ".md";
  Variants v;
  for (const EmbeddedFile& f : files) {
    std::string_view path = f.path;
    if (!path.starts_with(kRoot) || !path.ends_with(kExt)) continue;
    std::string_view rel = path.substr(kRoot.size());
    size_t slash = rel.find('/');
    // Skips files lying directly in the root folder and paths with an empty scheme, such as
    // "variants//tool_bash.md".
    if (slash == std::string_view::npos || slash == 0) continue;
    std::string_view scheme = rel.substr(0, slash);
    std::string_view rest = rel.substr(slash + 1);
    if (rest.find('/') != std::string_view::npos) continue;
    // The path ends with the extension, which holds no slash, so the rest has at least its 3
    // characters and the subtraction cannot wrap.
    std::string name(rest.substr(0, rest.size() - kExt.size()));
    std::string text(TrimSpace(f.data));
    // A templated variant is stored twice, parsed here and as plain text below. Name and text are
    // moved only in the last step because this branch still needs them.
    if (Contains(kTemplatedVariants, name)) {
      v.templates[std::string(scheme)].insert_or_assign(
          name, MustParse(std::string(scheme) + "/" + name, text));
    }
    v.texts[std::string(scheme)].insert_or_assign(std::move(name), std::move(text));
  }
  return v;
}

const Variants& BuiltinVariants() {
  static const Variants v = LoadVariants(EmbeddedFiles());
  return v;
}

// ---- per-vendor texts ----

std::string SystemPromptFor(std::string_view scheme) {
  if (auto v = BuiltinVariants().Text(kSystemPrompt, scheme)) return *v;
  return Text(kSystemPrompt);
}

// Gives nothing both for a tool without a key and for a key without a variant; it does not fall
// back to the built-in text.
std::optional<std::string> ToolDescriptionFor(std::string_view tool_name, std::string_view scheme) {
  auto key = ToolKey(tool_name);
  if (!key) return std::nullopt;
  return BuiltinVariants().Text(*key, scheme);
}

// The built-in template is passed as an argument, so it is parsed even when the scheme has a
// variant. The field name "AgentTypes" must match the one the templates use.
std::string RenderAgentToolFor(std::string_view scheme, std::string_view agent_types) {
  const Template& t =
      BuiltinVariants().TemplateOr("tool_agent", scheme, BuiltinTemplate("tool_agent"));
  return MustRender(t, Value::Of("prompt.agentToolData", {{"AgentTypes", agent_types}}));
}

}  // namespace zedod::prompt
