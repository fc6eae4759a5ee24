/*
 * Remembers the content last written to each file as a hash and a packed copy, finds which of
 * those files differ on disk, and words each difference as a reminder. A comparison reads every
 * file not excluded, lets the hash decide, and unpacks the old copy just for a file that changed.
 * What it reports becomes the new baseline, so detection consumes its own results. The formatter
 * then picks between a diff, numbered content and a bare deletion notice.
 */
#include "agent/file_changes.h"

#include <fmt/format.h>

#include "agent/unified_diff.h"
#include "platform/os/free_memory.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_time.h"

namespace zedod::agent {

namespace {

// The text's lines for the diff (the line feeds dropped).
// The text split at every line feed (a final line feed leaves an empty piece).
std::vector<std::string_view> FcPieces(std::string_view text, size_t max_pieces) {
  // The pieces are views into `text`, which must outlive them. The last piece takes all that is
  // left once the limit is near: "a\nb\nc" with `max_pieces` 2 gives "a" and "b\nc".
  std::vector<std::string_view> out;
  size_t start = 0;
  while (out.size() + 1 < max_pieces) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

// `text` kept for comparison; a large one goes to the process's spill file
// where that can be had.
PackedText Kept(std::string_view text) {
  std::shared_ptr<platform::os::SpillFile> spill;
  if (text.size() >= PackedText::kPackFrom) {
    spill = platform::os::SpillFile::Shared().value_or(nullptr);
  }
  return PackedText(text, std::move(spill));
}

}  // namespace

FileContentStore::FileContentStore(std::shared_ptr<env::FileSystem> fs,
                                   std::vector<std::string> exclude_prefixes)
    : fs_(std::move(fs)), exclude_prefixes_(std::move(exclude_prefixes)) {}

bool FileContentStore::IsExcluded(std::string_view path) const {
  for (const auto& prefix : exclude_prefixes_) {
    // An empty prefix would match every path and switch detection off, so it is skipped.
    if (!prefix.empty() && path.starts_with(prefix)) return true;
  }
  return false;
}

void FileContentStore::RecordWrite(std::string_view path, std::string_view content) {
  RecordWriteHashed(path, content, tool::coretool::ContentHash(content));
}

void FileContentStore::RecordWriteHashed(std::string_view path, std::string_view content,
                                         std::string_view hash) {
  // Packing a large text is slow work, so it is done before taking the lock and does not hold up
  // other threads.
  PackedText packed = Kept(content);
  std::lock_guard lock(mu_);
  // The hash is stored unchecked and later compared with ContentHash of the disk's bytes, so a
  // caller must pass that same hash or an untouched file is reported as changed.
  known_hash_.insert_or_assign(std::string(path), std::string(hash));
  known_content_.insert_or_assign(std::string(path), std::move(packed));
}

void FileContentStore::SyncToDisk() {
  std::lock_guard lock(mu_);
  for (auto it = known_hash_.begin(); it != known_hash_.end();) {
    auto bytes = fs_->ReadFileBytes(it->first);
    if (!bytes) {
      // The content goes first because its key is borrowed from the hash entry, which the next
      // line destroys.
      known_content_.erase(it->first);
      it = known_hash_.erase(it);
      continue;
    }
    it->second = tool::coretool::ContentHash(*bytes);
    known_content_.insert_or_assign(it->first, Kept(*bytes));
    ++it;
  }
}

std::vector<FileChange> FileContentStore::DetectChanges() {
  std::vector<FileChange> out = Compare();
  // Every known file was read whole: large ones leave no freed heap behind.
  platform::os::ReleaseFreeMemory();
  return out;
}

std::vector<FileChange> FileContentStore::Compare() {
  std::vector<FileChange> out;
  std::lock_guard lock(mu_);
  for (auto& [path, hash] : known_hash_) {
    if (IsExcluded(path)) continue;
    PackedText& content = known_content_[path];
    auto bytes = fs_->ReadFileBytes(path);
    if (bytes) {
      std::string now = tool::coretool::ContentHash(*bytes);
      if (now == hash) continue;
      // The old text must be unpacked before the next line replaces it, and the new bytes packed
      // before they are moved into the change.
      std::string old = content.Text();
      content = Kept(*bytes);
      out.push_back(FileChange{.path = path,
                               .deleted = false,
                               .content = std::move(*bytes),
                               .old_content = std::move(old)});
      hash = std::move(now);
    } else if (!hash.empty()) {
      out.push_back(FileChange{.path = path, .deleted = true, .content = {}, .old_content = {}});
      // The emptied hash keeps the entry but silences it while the file is missing. When the file
      // returns, its hash differs and it is reported with empty old content.
      hash.clear();
      content = PackedText();
    }
  }
  return out;
}

base::Result<ReminderResult> FileChangeReminderProvider::Provide(int, const ReminderContext&) {
  return ReminderResult{};
}

base::Result<std::vector<std::string>> FileChangeReminderProvider::ProvideMultiple(
    int, const ReminderContext&) {
  std::vector<std::string> texts;
  for (const auto& c : store_->DetectChanges()) {
    texts.push_back(FormatFileChangeReminder(c.path, c.deleted, c.content, c.old_content));
  }
  return texts;
}

std::string TruncateDiff(std::string_view text, int n) {
  if (n <= 0) return {};
  // Asking for one piece more than `n` leaves the whole tail in a last piece, which the resize
  // drops unsplit.
  std::vector<std::string_view> pieces = FcPieces(text, static_cast<size_t>(n) + 1);
  if (pieces.size() > static_cast<size_t>(n)) pieces.resize(static_cast<size_t>(n));
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(pieces[i]);
  }
  return out;
}

std::string FormatContentWithLimit(std::string_view text, int n) {
  // Splits without a limit because the notice needs the full count. A final line feed adds an
  // empty piece: 201 lines that each end in one count as 202.
  std::vector<std::string_view> pieces = FcPieces(text, std::string_view::npos);
  std::string out;
  const size_t shown = std::min(pieces.size(), static_cast<size_t>(std::max(n, 0)));
  for (size_t i = 0; i < shown; ++i) out += fmt::format("{}\t{}\n", i + 1, pieces[i]);
  if (pieces.size() > shown) {
    out += fmt::format("... content truncated ({}/{} lines shown) ...\n", n, pieces.size());
  }
  return out;
}

std::string FormatFileChangeReminder(std::string_view path, bool deleted, std::string_view content,
                                     std::string_view old_content) {
  std::string body;
  if (!deleted) {
    if (!old_content.empty()) {
      std::string diff = UnifiedDiff(old_content, content, "before", "after");
      // Counts pieces rather than line feeds: 200 line feeds make 201 and exceed the limit, 199 do
      // not.
      const size_t line_count = static_cast<size_t>(std::count(diff.begin(), diff.end(), '\n')) + 1;
      if (diff.empty()) {
        body = "(no textual differences)\n";
      } else if (line_count > static_cast<size_t>(kFileChangeMaxLines)) {
        body = TruncateDiff(diff, kFileChangeMaxLines) +
               fmt::format("\n... diff truncated (exceeded {} lines) ...\n", kFileChangeMaxLines);
      } else {
        body = std::move(diff);
      }
    } else {
      body = FormatContentWithLimit(content, kFileChangeMaxLines);
    }
  }
  std::string text = prompt::RenderFileChange(path, body, deleted);
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace zedod::agent
