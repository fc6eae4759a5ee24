// The memory reminder ("memory", points 0 and 1): the user's instruction
// files (AGENTS.md, .zedod/AGENTS.md and AGENTS.local.md along the folder
// chain, and the user's own ~/.zedod/AGENTS.md) and the two MEMORY.md files,
// in full at the first point of a conversation and afterwards only what
// changed on disk, as unified diffs. Silent while a memory review rewrites the
// memory files and after the model itself wrote to the memory folders.
//
// Built by the agent when its host gives both memory folders. Provide runs on
// the turn's thread; mu_ guards what was last shown and the review flags, so
// the review launcher may call MarkReviewStarted and NotifyReviewComplete
// from its own thread. Every read goes through the agent's file system.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/reminder.h"
#include "env/file_system.h"
#include "provider/metrics.h"

namespace zedod::agent {

struct InstructionFile {
  std::string path;
  std::string type;  // "User", "Project" or "Local"
  std::string content;
};

struct MemoryReminderConfig {
  std::shared_ptr<env::FileSystem> fs;
  std::string global_dir;   // ~/.zedod/memory
  std::string project_dir;  // <project data folder>/memory
  std::string user_dir;     // ~/.zedod; may be empty
  std::string cwd;          // may be empty
  // What the memory review of this agent uses: the "memoryReview" side-model
  // chain, the projects folder (two levels above project_dir) and the
  // agent's metric sink.
  std::vector<std::string> review_models;
  std::string projects_dir;
  std::shared_ptr<provider::MetricSink> on_metric;
};

// The instruction files in search order: the user's, then for each folder
// from the root down to `cwd` its AGENTS.md, .zedod/AGENTS.md (both
// "Project", left out for folders between a worktree kept inside its main
// repository and that repository's root) and AGENTS.local.md ("Local").
// Missing and blank files are left out; a path is taken once. A file is read
// only when, after links, it is a regular file of at most
// env::kMaxDefinitionFileBytes inside the project (the git root, else `cwd`;
// a folder above the project: that folder), or for the user's own file
// inside the home folder (the parent of `user_dir`); any other is left out
// and `warn`, when given, is told why, naming the file.
using FileWarning = std::function<void(const std::string& text)>;
std::vector<InstructionFile> LoadInstructionFiles(env::FileSystem& fs, std::string_view user_dir,
                                                  std::string_view cwd,
                                                  const FileWarning& warn = {});

// The first folder from `dir` upward holding a ".git" entry; "" when none.
std::string FindGitRoot(env::FileSystem& fs, std::string_view dir);
// The main repository's root of a linked worktree at `root`; `root` itself
// in every other case (a plain repository, a "gitdir:" or "commondir" that
// cannot be resolved).
std::string FindCanonicalGitRoot(env::FileSystem& fs, std::string_view root);

// The diff block between what was shown and what is on disk now; "" when
// nothing changed.
std::string BuildMemoryDiffBlock(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after);

class MemoryReminderProvider final : public ReminderProvider {
 public:
  explicit MemoryReminderProvider(MemoryReminderConfig config) : config_(std::move(config)) {}
  std::string Name() const override { return "memory"; }
  std::vector<int> Points() const override { return {kReminderSessionStart, kReminderBeforePrompt}; }
  base::Result<ReminderResult> Provide(int point, const ReminderContext& ctx) override;
  void ResetCache() override;

  std::vector<InstructionFile> InstructionFiles() const;
  // True when a review was already started for this provider; otherwise
  // marks one started and pending.
  bool MarkReviewStarted();
  void NotifyReviewComplete();
  // What the memory review reads; fixed at construction.
  const std::vector<std::string>& ReviewModels() const { return config_.review_models; }
  const std::string& ProjectDir() const { return config_.project_dir; }
  const std::string& ProjectsDir() const { return config_.projects_dir; }
  const std::string& GlobalDir() const { return config_.global_dir; }
  const std::shared_ptr<provider::MetricSink>& OnMetric() const { return config_.on_metric; }

 private:
  const MemoryReminderConfig config_;
  std::mutex mu_;  // guards the three fields below
  std::optional<std::map<std::string, std::string>> last_files_;
  bool review_pending_ = false;
  bool review_started_ = false;
};

}  // namespace zedod::agent
