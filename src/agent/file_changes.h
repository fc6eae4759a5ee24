// What the agent wrote, and what others did to it since: the file content
// store keeps the last content the agent's Write and Edit tools wrote to each
// file; before each user prompt the "file_change" reminder compares those
// files with the disk and tells the model of every file the user or a linter
// changed or deleted since, with a diff or the new content (200 lines at most).
//
// THREAD-SAFETY: the store guards its maps with mu_; RecordWrite comes from
// tool threads (several at once), DetectChanges from the turn's thread,
// SyncToDisk from a revert on the host's thread. The provider is asked on the
// turn's thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/packed_text.h"
#include "agent/reminder.h"
#include "env/file_system.h"
#include "tool/coretool/trackers.h"

namespace zedod::agent {

struct FileChange {
  std::string path;
  bool deleted = false;
  std::string content;      // the new content; empty for a deletion
  std::string old_content;  // the content last recorded; empty for a deletion
  friend bool operator==(const FileChange&, const FileChange&) = default;
};

class FileContentStore final : public tool::coretool::FileContentTracker {
 public:
  // Files under `exclude_prefixes` (plain string prefixes) are never compared.
  FileContentStore(std::shared_ptr<env::FileSystem> fs, std::vector<std::string> exclude_prefixes);

  void RecordWrite(std::string_view path, std::string_view content) override;
  void RecordWriteHashed(std::string_view path, std::string_view content,
                         std::string_view hash) override;
  // Takes what the disk holds as the known content of every known file;
  // forgets the files it cannot read.
  void SyncToDisk();
  // Every known file whose content differs from the known one (which then
  // becomes the disk's), and every file that became unreadable (reported once).
  std::vector<FileChange> DetectChanges();

 private:
  bool IsExcluded(std::string_view path) const;
  // DetectChanges without the memory release after it.
  std::vector<FileChange> Compare();

  const std::shared_ptr<env::FileSystem> fs_;
  const std::vector<std::string> exclude_prefixes_;
  std::mutex mu_;  // guards known_hash_ and known_content_
  // An empty hash marks a file already reported as deleted.
  std::map<std::string, std::string, std::less<>> known_hash_;
  // Held packed: a large file the agent wrote must not cost its size for the
  // rest of the session (packed_text.h).
  std::map<std::string, PackedText, std::less<>> known_content_;
};

// "file_change" at point 1: one reminder per change the store detects.
class FileChangeReminderProvider final : public ReminderProvider {
 public:
  explicit FileChangeReminderProvider(std::shared_ptr<FileContentStore> store)
      : store_(std::move(store)) {}
  std::string Name() const override { return "file_change"; }
  std::vector<int> Points() const override { return {kReminderBeforePrompt}; }
  base::Result<ReminderResult> Provide(int point, const ReminderContext& ctx) override;
  bool Multiple() const override { return true; }
  base::Result<std::vector<std::string>> ProvideMultiple(int point,
                                                         const ReminderContext& ctx) override;

 private:
  std::shared_ptr<FileContentStore> store_;
};

// The lines a reminder's diff or content shows at most.
inline constexpr int kFileChangeMaxLines = 200;

// One reminder text: a deletion notice, or the diff from the old content
// ("before") to the new ("after"), or the new content numbered line by line
// when there was no old content.
std::string FormatFileChangeReminder(std::string_view path, bool deleted, std::string_view content,
                                     std::string_view old_content);
// The first `n` line-feed-separated pieces of `text`, joined again.
std::string TruncateDiff(std::string_view text, int n);
// "<n>\t<line>\n" for each of the first `n` pieces, then a notice when more.
std::string FormatContentWithLimit(std::string_view text, int n);

}  // namespace zedod::agent
