// System reminders: short texts the agent adds to the conversation at fixed
// points of a turn (see the points in agent/seams.h). Each comes from a
// provider, is wrapped in "<system-reminder>" tags and reaches the model as a
// text block marked with the provider's source name.
//
// The agent builds one ReminderSet at construction with its providers in a
// fixed order (the host's own, skills, memory, the interjection and
// queued-input places, file changes, plan mode, context usage) and asks it
// for the blocks of a point on the turn's thread. A provider's failure never
// fails the turn: it becomes a REMINDER_ERROR event and the point goes on
// without that provider.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/seams.h"
#include "base/error.h"
#include "event/event.h"
#include "message/message.h"
#include "message/message_list.h"

namespace zedod::skill {
class Loader;
}

namespace zedod::agent {

class Agent;

// What a provider is given: the session and the conversation at that moment.
struct ReminderContext {
  std::string session_id;
  const std::vector<message::Message>& messages;
};

struct ReminderResult {
  std::string text;    // empty: nothing to add
  std::string source;  // empty: the provider's name
};

class ReminderProvider {
 public:
  virtual ~ReminderProvider() = default;
  virtual std::string Name() const = 0;
  virtual std::vector<int> Points() const = 0;
  virtual base::Result<ReminderResult> Provide(int point, const ReminderContext& ctx) = 0;
  // Providers that answer with several texts say so and are asked through
  // ProvideMultiple instead; each non-empty text is one block.
  virtual bool Multiple() const { return false; }
  virtual base::Result<std::vector<std::string>> ProvideMultiple(int point,
                                                                 const ReminderContext& ctx) {
    (void)point;
    (void)ctx;
    return std::vector<std::string>{};
  }
  // Forget what was sent last (after compaction, a context clear or a
  // hand-off); providers that remember nothing ignore it.
  virtual void ResetCache() {}
};

// "<system-reminder>\n" + text + "\n</system-reminder>"; a task notification
// goes as it is.
std::string WrapReminderText(std::string_view text, std::string_view source);
// The text inside the tags, when they are there.
std::string_view ExtractReminderText(std::string_view text);

// The agent's collector over an ordered provider list.
class ReminderSet final : public ReminderCollector {
 public:
  struct Host {
    std::function<std::string()> session_id;
    // A share of the conversation, not a copy: it is read once per point.
    std::function<message::MessageList()> messages;
    std::function<void(event::Event)> emit;
    std::function<event::BaseEvent(std::string_view)> base_event;
  };
  ReminderSet(std::vector<std::shared_ptr<ReminderProvider>> providers, Host host)
      : providers_(std::move(providers)), host_(std::move(host)) {}

  // Never fails.
  base::Result<std::vector<message::ContentBlock>> Collect(const base::Context& ctx,
                                                           int point) override;
  void ResetCaches();
  const std::vector<std::shared_ptr<ReminderProvider>>& Providers() const { return providers_; }

 private:
  void ReportError(const std::string& provider, const base::Error& err);

  const std::vector<std::shared_ptr<ReminderProvider>> providers_;
  const Host host_;
};

// "skills" at points 0 and 1: the list of available skills, sent again only
// when it changes.
class SkillReminderProvider final : public ReminderProvider {
 public:
  explicit SkillReminderProvider(std::shared_ptr<skill::Loader> loader)
      : loader_(std::move(loader)) {}
  std::string Name() const override { return "skills"; }
  std::vector<int> Points() const override { return {kReminderSessionStart, kReminderBeforePrompt}; }
  base::Result<ReminderResult> Provide(int point, const ReminderContext& ctx) override;
  void ResetCache() override { last_hash_.clear(); }

 private:
  std::shared_ptr<skill::Loader> loader_;
  std::string last_hash_;  // the turn's thread only
};

// "plan_mode" at point 1 (and 3 while plan mode is on): announces plan mode
// starting and ending and repeats itself every fifth tool batch. It reads and
// changes the agent's plan state under the agent's plan lock.
class PlanModeReminderProvider final : public ReminderProvider {
 public:
  explicit PlanModeReminderProvider(Agent* agent) : agent_(agent) {}
  std::string Name() const override { return "plan_mode"; }
  std::vector<int> Points() const override;
  base::Result<ReminderResult> Provide(int point, const ReminderContext& ctx) override;

 private:
  Agent* agent_;
};

// "context_usage" at point 1: advice to hand off once a window of a million
// tokens or more is more than 40 % full.
class ContextUsageReminderProvider final : public ReminderProvider {
 public:
  // `estimate` gives the conversation's token estimate, or nothing when there
  // is no compactor; `model` the current model name.
  ContextUsageReminderProvider(
      std::function<std::optional<int64_t>(const std::vector<message::Message>&)> estimate,
      std::function<std::string()> model)
      : estimate_(std::move(estimate)), model_(std::move(model)) {}
  std::string Name() const override { return "context_usage"; }
  std::vector<int> Points() const override { return {kReminderBeforePrompt}; }
  base::Result<ReminderResult> Provide(int point, const ReminderContext& ctx) override;

 private:
  std::function<std::optional<int64_t>(const std::vector<message::Message>&)> estimate_;
  std::function<std::string()> model_;
};

}  // namespace zedod::agent
