// What the UI model's run control asks of the interactive session: run one
// agent turn, cancel it, send interjections into it, read the conversation,
// and the few session facts a submitted prompt or a finished turn depends on
// (credits, skills, plugin commands, the session title, the notifier).
//
// The interactive session (cli/tui/app) implements it over its agent; the
// UI model's own tests use small fakes.
//
// THREAD-SAFETY: RunTurn is called on a worker thread of the UI toolkit,
// one turn at a time; CancelTurn may be called from the UI thread while it
// runs. Everything else is called on the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "message/message.h"

namespace zedod::cli::tui::core {

// A skill a "/name" prompt can start.
struct SkillInfo {
  std::string name;
  std::string content;
  std::string context;  // "fork" for a forked skill, else empty
  std::string description;
};

// A plugin command: `name` is "<plugin>:<command>".
struct PluginCommandInfo {
  std::string name;
  std::string plugin_name;
  std::string content;
  std::string description;
};

// What the command list offers of a skill and of a plugin command.
struct SkillSummary {
  std::string name;
  std::string description;
  bool hidden = false;  // never offered in the list
};
struct PluginCommandSummary {
  std::string name;  // "<plugin>:<command>"
  std::string description;
  std::vector<std::string> aliases;  // without "/"
};

// One plugin command for a typed short name, or every command sharing it.
struct PluginCommandLookup {
  std::optional<PluginCommandInfo> match;
  std::vector<PluginCommandInfo> ambiguous;  // sorted by name; only when several share it
};

class TurnHost {
 public:
  virtual ~TurnHost() = default;

  // Runs one turn with these content blocks and returns how it ended; the
  // turn's events reach the UI through the session's event bridge, all of
  // them before it returns (the UI queue is flushed), so the end of the
  // turn never overtakes them.
  virtual base::Status RunTurn(std::vector<message::ContentBlock> blocks) = 0;
  // Runs one turn with the agent's next queued asynchronous input (a cron
  // prompt, a background task's end): leases it, runs, acknowledges the
  // lease on success and returns it to the queue on failure. Ok when
  // nothing is queued.
  virtual base::Status RunNextAsyncInput() = 0;
  // Cancels the running turn; it then ends with the agent's cancelled error.
  virtual void CancelTurn() = 0;
  // Sends text and images into the running turn; the interjection's id.
  virtual std::string SendInterject(std::string text,
                                    std::vector<message::ContentBlock> images) = 0;
  // Drops the interjections the running turn has not consumed.
  virtual void RejectPendingInterjects(std::string_view reason) = 0;
  // A copy of the conversation.
  virtual std::vector<message::Message> Messages() const = 0;
  // The number of turns started in this conversation.
  virtual int64_t TurnCount() const = 0;

  virtual bool CreditsExhausted() const = 0;
  // The workspace's credits page.
  virtual std::string CreditsPurchaseURL() const = 0;
  virtual std::string SessionTitle() const = 0;
  virtual bool InWorktree() const = 0;

  // The skill for `name` (without "/"): the exact name, else the part after
  // the last ":" as an exact name.
  virtual std::optional<SkillInfo> FindSkill(std::string_view name) const = 0;
  // `name` without the leading "/": the qualified name, else a short name or
  // alias held by exactly one command (several: the sorted candidates).
  virtual PluginCommandLookup LookupPluginCommand(std::string_view name) const = 0;
  // The session's skills and plugin commands in the session's order, as
  // the slash-command list offers them.
  virtual std::vector<SkillSummary> SkillSummaries() const { return {}; }
  virtual std::vector<PluginCommandSummary> PluginCommandSummaries() const { return {}; }

  // A desktop notification (bell and notify-send); never waits.
  virtual void Notify(std::string_view title, std::string_view body) = 0;
  // Whether the "Notification" hook lets a notification of this type go
  // out (only its "block" decision stops it).
  virtual bool ShouldNotify(std::string_view hook_type, std::string_view title,
                            std::string_view body) = 0;
  // The session's counters.
  virtual void RecordUserMessage() = 0;
  virtual void RecordRunCompleted() = 0;
  virtual void RecordInterruption() = 0;
};

}  // namespace zedod::cli::tui::core
