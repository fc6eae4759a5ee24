// Instruction files, memory files and the memory reminder.
#include "agent/reminder_memory.h"

#include <ctime>
#include <set>

#include "agent/unified_diff.h"
#include "base/path.h"
#include "base/text.h"
#include "memory/extractor.h"
#include "prompt/prompt.h"

namespace zedod::agent {

namespace {

bool Blank(std::string_view s) {
  // Most files open with a plain character; only then is the full Unicode
  // trim needed to tell.
  size_t first = s.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string_view::npos) return true;
  // A plain ASCII character that is not white space settles it. A byte from 0x80 up may begin a
  // Unicode space, such as a no-break space, and only the full trim can tell.
  if (static_cast<unsigned char>(s[first]) < 0x80) return false;
  return base::TrimSpace(s).empty();
}

// True when `b` is `a` or lies inside it.
bool IsAncestorOrEqual(std::string_view a, std::string_view b) {
  // Both paths are cleaned first, so "/a/" and "/a" compare equal.
  std::string ca = base::path::Clean(a);
  std::string cb = base::path::Clean(b);
  if (ca == cb) return true;
  // The root needs its own case: it already ends in a slash, so the separator test below would
  // look one character too far.
  if (ca == "/") return cb.starts_with('/');
  // The slash after the prefix keeps siblings apart: "/a/b" lies inside "/a", but "/ab" does not.
  return cb.size() > ca.size() && cb.starts_with(ca) && cb[ca.size()] == '/';
}

std::string Resolve(std::string_view base_dir, std::string_view p) {
  if (p.starts_with('/')) return base::path::Clean(p);
  return base::path::Clean(base::path::Join(base_dir, p));
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Uses the local time zone, so the day changes at local midnight. The _r form fills our own
  // struct instead of one shared between threads.
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The text of a memory file when it holds more than white space.
std::optional<std::string> ReadMemory(env::FileSystem& fs, const std::string& path) {
  auto text = env::ReadDataFile(fs, path);
  // A failed read, a missing file and a blank one all give nothing, so callers see only memory
  // worth showing.
  if (!text || !*text || Blank(**text)) return std::nullopt;
  return std::move(**text);
}

}  // namespace

std::string FindGitRoot(env::FileSystem& fs, std::string_view dir) {
  std::string cur = base::path::Clean(dir);
  while (true) {
    // Any entry named .git will do, since it is a folder in a normal checkout and a file in a
    // linked worktree.
    if (fs.Stat(base::path::Join(cur, ".git"))) return cur;
    std::string parent = base::path::Dir(cur);
    // The parent of the topmost folder is that folder itself, which ends the climb with an empty
    // result.
    if (parent == cur) return {};
    cur = std::move(parent);
  }
}

// Maps a linked worktree to its main checkout. With root "/w/x", a .git file saying "gitdir:
// /r/.git/worktrees/x" and a commondir file holding "../..", the common folder is "/r/.git" and
// the result "/r". Whenever a step does not fit this layout, the root itself is returned.
std::string FindCanonicalGitRoot(env::FileSystem& fs, std::string_view root_in) {
  if (root_in.empty()) return {};
  std::string root(root_in);
  const std::string dot_git = base::path::Join(root, ".git");
  auto info = fs.Stat(dot_git);
  if (!info || info->is_dir) return root;
  auto text = fs.ReadFile(dot_git);
  if (!text) return root;
  std::string_view t = base::TrimSpace(*text);
  if (!t.starts_with("gitdir:")) return root;
  std::string_view rel = base::TrimSpace(t.substr(7));
  if (rel.empty()) return root;
  std::string git_dir = Resolve(root, rel);
  auto common_text = fs.ReadFile(base::path::Join(git_dir, "commondir"));
  // A .git file alone does not make a worktree: a submodule has one too, but its git folder has no
  // commondir file, so it counts as its own root.
  if (!common_text) return root;
  std::string_view common_rel = base::TrimSpace(*common_text);
  if (common_rel.empty()) return root;
  std::string common = Resolve(git_dir, common_rel);
  // Accepts the link only if the git folder sits directly in the "worktrees" folder of the common
  // one.
  if (base::path::Dir(git_dir) != base::path::Join(common, "worktrees")) return root;
  if (base::path::Base(common) == ".git") return base::path::Dir(common);
  // A common folder not named .git is a bare repository, which has no checkout around it, so the
  // folder itself stands for the repository.
  return common;
}

// Returns the user's file first, then those of each folder from the file system root down to
// `cwd`, so the nearest folder comes last. Files that fail to load are passed to `warn`, if given,
// and left out.
std::vector<InstructionFile> LoadInstructionFiles(env::FileSystem& fs, std::string_view user_dir,
                                                  std::string_view cwd, const FileWarning& warn) {
  std::vector<InstructionFile> out;
  std::set<std::string> seen;
  // A file is read only when, after links, it lies inside `root`: the
  // user's home for the user's own file, the project for the project's.
  auto take = [&](std::string path, std::string_view type, std::string_view root) {
    // The path is recorded before reading, so a file reachable in two ways is loaded once, under
    // the type that came first. With a user folder "/home/u/.zedod", the project walk meets the
    // same AGENTS.md at "/home/u" and skips it.
    if (!seen.insert(path).second) return;
    auto text = env::ReadFolderFile(fs, path, root, env::kMaxDefinitionFileBytes);
    if (!text) {
      if (warn) warn(text.error().What());
      return;
    }
    if (!*text || Blank(**text)) return;
    out.push_back({std::move(path), std::string(type), std::move(**text)});
  };
  if (!user_dir.empty()) {
    const std::string user = base::path::Clean(user_dir);
    take(base::path::Join(user, "AGENTS.md"), "User", base::path::Dir(user));
  }
  if (cwd.empty()) return out;
  std::vector<std::string> chain;
  // Collects the folders from `cwd` upwards; the loop further down walks them in reverse.
  for (std::string cur = base::path::Clean(cwd);;) {
    chain.push_back(cur);
    std::string parent = base::path::Dir(cur);
    if (parent == cur) break;
    cur = std::move(parent);
  }
  std::string git_root = FindGitRoot(fs, cwd);
  std::string canonical = FindCanonicalGitRoot(fs, git_root);
  // True only for a worktree that lies inside its main checkout, such as "/r/wt/x" in "/r". One
  // placed elsewhere never passes through the main checkout on the way up, so nothing needs
  // skipping.
  const bool worktree = !git_root.empty() && !canonical.empty() && git_root != canonical &&
                        IsAncestorOrEqual(canonical, git_root);
  // Outside a repository `cwd` itself, the first entry of the chain, counts as the project.
  const std::string project = git_root.empty() ? chain.front() : git_root;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const std::string& dir = *it;
    // Folders above the project hold their own files only.
    const std::string_view root = IsAncestorOrEqual(project, dir) ? project : dir;
    // For "/r/wt/x" this covers "/r" and "/r/wt" but not the worktree itself, which has its own
    // checkout of the project files. AGENTS.local.md is still taken from the skipped folders.
    const bool skip_project =
        worktree && IsAncestorOrEqual(canonical, dir) && !IsAncestorOrEqual(git_root, dir);
    if (!skip_project) {
      take(base::path::Join(dir, "AGENTS.md"), "Project", root);
      take(base::path::Join(dir, ".zedod", "AGENTS.md"), "Project", root);
    }
    take(base::path::Join(dir, "AGENTS.local.md"), "Local", root);
  }
  return out;
}

std::string BuildMemoryDiffBlock(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  // A sorted union of both sides, so the entries come out in path order and a path present on both
  // sides is handled once.
  std::set<std::string> paths;
  for (const auto& [p, _] : before) paths.insert(p);
  for (const auto& [p, _] : after) paths.insert(p);
  // Stands in for the missing side. It must outlive the references below, which bind to it or to
  // the map's own string without copying.
  static const std::string kEmpty;
  std::vector<prompt::MemoryDiffEntry> entries;
  for (const auto& p : paths) {
    auto b = before.find(p);
    auto a = after.find(p);
    const std::string& old_text = b == before.end() ? kEmpty : b->second;
    const std::string& new_text = a == after.end() ? kEmpty : a->second;
    if (old_text == new_text) continue;
    if (old_text.empty()) {
      entries.push_back({p, "new", std::string(base::TrimSpace(new_text))});
    } else if (new_text.empty()) {
      entries.push_back({p, "removed", ""});
    } else if (std::string diff = UnifiedDiff(old_text, new_text, p + " (before)", p + " (after)");
               !diff.empty()) {
      entries.push_back({p, "modified", std::move(diff)});
    }
  }
  if (entries.empty()) return {};
  return prompt::RenderMemoryDiff(entries);
}

// Passes no warning callback, so unreadable files are left out silently here. Provide calls this
// while holding mu_, so it must not take that lock.
std::vector<InstructionFile> MemoryReminderProvider::InstructionFiles() const {
  if (!config_.fs) return {};
  return LoadInstructionFiles(*config_.fs, config_.user_dir, config_.cwd);
}

base::Result<ReminderResult> MemoryReminderProvider::Provide(int point,
                                                             const ReminderContext& ctx) {
  (void)point;
  if (!config_.fs) return ReminderResult{};
  std::lock_guard lock(mu_);
  std::vector<InstructionFile> instructions = InstructionFiles();
  std::map<std::string, std::string> files;
  // Keyed by path for later comparison. emplace keeps the first entry, so a MEMORY.md already
  // loaded under the same path would not be overwritten.
  for (const auto& f : instructions) files.emplace(f.path, f.content);
  std::string global_path = base::path::Join(config_.global_dir, "MEMORY.md");
  std::string project_path = base::path::Join(config_.project_dir, "MEMORY.md");
  if (auto t = ReadMemory(*config_.fs, global_path)) files.emplace(global_path, std::move(*t));
  if (auto t = ReadMemory(*config_.fs, project_path)) files.emplace(project_path, std::move(*t));

  // A baseline exists, so the model has had the full block and gets only differences from now on.
  if (last_files_) {
    // The baseline is left as it is, so changes made while the review runs are still there to
    // compare once it has finished.
    if (review_pending_) return ReminderResult{};
    // When the conversation itself holds memory writes, the current files become the baseline and
    // no diff is sent.
    if (memory::HasMemoryWrites(ctx.messages, config_.project_dir, config_.global_dir)) {
      last_files_ = std::move(files);
      return ReminderResult{};
    }
    std::string diff = BuildMemoryDiffBlock(*last_files_, files);
    if (diff.empty()) return ReminderResult{};
    last_files_ = std::move(files);
    return ReminderResult{std::move(diff), {}};
  }
  // No baseline, but a memory block is already in the conversation, as in a resumed session. The
  // files as they are now become the baseline, and the full block is not sent a second time.
  for (const auto& m : ctx.messages) {
    for (const auto& b : m.content) {
      const auto* t = std::get_if<message::TextBlock>(&b);
      if (t != nullptr && t->reminder_source == "memory") {
        last_files_ = std::move(files);
        return ReminderResult{};
      }
    }
  }
  std::vector<prompt::InstructionEntry> entries;
  entries.reserve(instructions.size());
  for (const auto& f : instructions) entries.push_back({f.path, f.type, f.content});
  auto memory_text = [&](const std::string& path) {
    auto it = files.find(path);
    return it == files.end() ? std::string() : std::string(base::TrimSpace(it->second));
  };
  std::string block =
      prompt::RenderMemoryContext(entries, memory_text(global_path), memory_text(project_path),
                                  config_.global_dir, config_.project_dir, Today());
  // The baseline stays unset here, so the next call tries the full block again.
  if (base::TrimSpace(block).empty()) return ReminderResult{};
  // Must come after rendering, because memory_text reads from `files` by reference.
  last_files_ = std::move(files);
  return ReminderResult{std::move(block), {}};
}

void MemoryReminderProvider::ResetCache() {
  std::lock_guard lock(mu_);
  // The next call then sends the full block again, unless the conversation still holds one.
  last_files_.reset();
}

// Returns whether a review had been started before. The first caller gets false and should run it;
// later callers get true and change nothing, so two threads cannot both begin one.
bool MemoryReminderProvider::MarkReviewStarted() {
  std::lock_guard lock(mu_);
  if (review_started_) return true;
  review_started_ = true;
  review_pending_ = true;
  return false;
}

void MemoryReminderProvider::NotifyReviewComplete() {
  std::lock_guard lock(mu_);
  // review_started_ stays set, so finishing a review allows reminders again but not a second
  // review.
  review_pending_ = false;
}

}  // namespace zedod::agent
