// The Explore shadow of development and preview builds: each finished
// Explore sub-agent request runs a second time, silently and in the
// background, on another model, so the two can be compared offline. Nothing
// of it reaches the user; every failure is dropped.
#include "agent/subagent_runner.h"
#include "base/time.h"
#include "cli/localenv/background_launcher.h"
#include "cli/localenv/task_store.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/services.h"
#include "tool/coretool/bash_tool.h"

namespace zedod::cli::tui::app {

namespace {

constexpr std::string_view kShadowDefinition = "Explore-shadow";
constexpr std::string_view kShadowModel = "deepseek/deepseek-v4-pro";

// The text blocks' texts, a newline between each and the text before it.
std::string ShadowPromptText(const std::vector<message::ContentBlock>& blocks) {
  std::string out;
  for (const auto& block : blocks) {
    const auto* text = std::get_if<message::TextBlock>(&block);
    if (text == nullptr) continue;
    if (!out.empty()) out += '\n';
    out += text->text;
  }
  return out;
}

}  // namespace

void App::LaunchExploreShadow(const base::Context& /*ctx*/, const std::string& definition_name,
                              const std::string& sub_agent_id,
                              const std::vector<message::ContentBlock>& prompt) {
  App::Services& s = *svc_;
  if (definition_name != "Explore" || !s.launcher || !s.task_store) return;
  std::string text = ShadowPromptText(prompt);
  if (text.empty()) return;
  std::lock_guard lock(s.shadow_mu);
  if (s.shadow_closed) return;
  s.shadow_threads.emplace_back([this, id = sub_agent_id, text = std::move(text)] {
    LaunchExploreShadowAsync(id, text);
  });
}

void App::LaunchExploreShadowAsync(const std::string& sub_agent_id, const std::string& prompt) {
  App::Services& s = *svc_;
  auto task_id = tool::coretool::NewBackgroundTaskID("shadow", 16);
  if (!task_id) return;
  const std::string description = "shadow of " + sub_agent_id;
  env::Task task = agent::NewBackgroundAgentTask(
      *task_id, std::string(kShadowDefinition), description, prompt, std::string(kShadowModel), "",
      base::UnixMilli(std::chrono::system_clock::now()));
  if (!s.task_store->Create(std::move(task))) return;
  env::BackgroundSpec spec{
      .task_id = *task_id,
      .kind = "background_agent",
      .session_id = SessionID(),
      .agent = env::BackgroundAgentSpec{.definition_name = std::string(kShadowDefinition),
                                        .display_name = std::string(kShadowDefinition),
                                        .prompt = prompt,
                                        .description = description,
                                        .shadow_of = sub_agent_id,
                                        .silent = true}};
  // The session's context, not the turn's: the shadow outlives the turn.
  (void)s.launcher->Launch(ctx_, spec);
}

}  // namespace zedod::cli::tui::app
