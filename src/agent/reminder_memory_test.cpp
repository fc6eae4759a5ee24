// Instruction files in real folder chains (a real git worktree among them),
// and the memory reminder's context block and diffs over real files.
#include "agent/reminder_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/localenv/filesystem.h"
#include "message/utils.h"

namespace zedod::agent {
namespace {

namespace fs = std::filesystem;

// A scratch folder for one test. The process id in the path keeps test processes running side by
// side apart, the constructor clears what an earlier run left under the same path, and the
// destructor deletes the folder. Two live objects with the same name would share one folder, so
// each test picks its own.
struct MemDir {
  fs::path path;
  explicit MemDir(std::string_view name)
      : path(fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~MemDir() { fs::remove_all(path); }
};

// Parent folders are made first because an ofstream does not create them. Binary mode writes the
// bytes unchanged, and the temporary stream closes at the end of the statement, so the text is on
// disk before the next line reads it.
void MemWrite(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The found paths relative to `root` ("~" for the user folder), with types.
std::vector<std::string> Found(const std::vector<InstructionFile>& files, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::string p = f.path;
    // Only a leading `root` is cut, so an entry reads "/a/AGENTS.md Project"; a path from
    // elsewhere stays whole and shows up in a failed comparison.
    if (p.starts_with(root.string())) p = p.substr(root.string().size());
    out.push_back(p + " " + f.type);
  }
  return out;
}

TEST(AgentInstructionFiles, ChainOrderTypesAndBlankFiles) {
  MemDir d("mem_chain");
  cli::localenv::FS fsys;
  // Lies beside the chain that leads to a/b, not on it, so its file can only be found through the
  // user_dir argument.
  const fs::path home = d.path / "home";
  MemWrite(home / "AGENTS.md", "user rules");
  MemWrite(d.path / "AGENTS.local.md", "root local");
  MemWrite(d.path / "a" / "AGENTS.md", "a rules");
  MemWrite(d.path / "a" / ".zedod" / "AGENTS.md", "a hidden");
  MemWrite(d.path / "a" / "b" / "AGENTS.md", " \n\t\n");  // blank: not a file
  static constexpr char kHostile[] = "nul\0byte \xff\xfe bad";
  // The literal holds a NUL, so a string built from the pointer alone would end after "nul". The
  // array size is passed instead, less one for the terminator.
  const std::string hostile(kHostile, sizeof kHostile - 1);
  MemWrite(d.path / "a" / "b" / "AGENTS.local.md", hostile);
  auto files = LoadInstructionFiles(fsys, home.string(), (d.path / "a" / "b").string());
  EXPECT_EQ(Found(files, d.path),
            (std::vector<std::string>{"/home/AGENTS.md User", "/AGENTS.local.md Local",
                                      "/a/AGENTS.md Project", "/a/.zedod/AGENTS.md Project",
                                      "/a/b/AGENTS.local.md Local"}));
  EXPECT_EQ(files.back().content, hostile);  // kept exactly as read

  // The user folder inside the chain is taken once, as the user's.
  auto again = LoadInstructionFiles(fsys, (d.path / "a").string(), (d.path / "a").string());
  ASSERT_FALSE(again.empty());
  int count = 0;
  // Each comparison adds 0 or 1, so a path listed both as the user's file and as a project's would
  // give 2.
  for (const auto& f : again) count += f.path == (d.path / "a" / "AGENTS.md").string();
  EXPECT_EQ(count, 1);
  EXPECT_EQ(again[0].type, "User");
}

// Gives the raw status of std::system; 0 means the shell's whole && chain succeeded.
int MemSh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(AgentInstructionFiles, AWorktreeInsideItsRepositorySkipsTheCheckoutsOwnFiles) {
  MemDir d("mem_worktree");
  cli::localenv::FS fsys;
  const fs::path repo = d.path / "repo";
  fs::create_directories(repo);
  MemWrite(repo / "AGENTS.md", "main checkout");
  MemWrite(repo / "AGENTS.local.md", "main local");
  // The commit is what the worktree gets checked out from, so both files committed here appear in
  // it again. The identity is passed with -c so that the commit does not depend on the git
  // settings of the machine.
  ASSERT_EQ(MemSh("git -C " + repo.string() + " init -q && git -C " + repo.string() +
               " add -A && git -C " + repo.string() +
               " -c user.email=e@x -c user.name=e commit -q -m init"),
            0);
  const fs::path wt = repo / ".zedod" / "worktrees" / "w";
  ASSERT_EQ(MemSh("git -C " + repo.string() + " worktree add -q " + wt.string() + " 2>/dev/null"), 0);
  // Written after the commit, so it exists only in the main checkout, in a folder between the
  // repository root and the worktree.
  MemWrite(repo / ".zedod" / "AGENTS.local.md", "between local");
  // The folder "sub" does not exist; the search still climbs from it and stops at the worktree,
  // whose ".git" is a file and not a folder.
  EXPECT_EQ(FindGitRoot(fsys, (wt / "sub").string()), wt.string());
  EXPECT_EQ(FindCanonicalGitRoot(fsys, wt.string()), repo.string());

  auto files = LoadInstructionFiles(fsys, "", wt.string());
  // The main checkout's AGENTS.md is missing because the worktree has its own copy. Local files
  // are not skipped, so AGENTS.local.md comes twice: from the repository root and from the
  // worktree's checkout.
  EXPECT_EQ(Found(files, d.path),
            (std::vector<std::string>{"/repo/AGENTS.local.md Local",
                                      "/repo/.zedod/AGENTS.local.md Local",
                                      "/repo/.zedod/worktrees/w/AGENTS.md Project",
                                      "/repo/.zedod/worktrees/w/AGENTS.local.md Local"}));
}

TEST(AgentInstructionFiles, BrokenGitFilesTurnTheWorktreeRuleOff) {
  MemDir d("mem_gitfile");
  cli::localenv::FS fsys;
  const fs::path root = d.path / "r";
  // Each row is the whole content of a ".git" file. The last is given by length, nine bytes: the
  // seven of "gitdir:", a NUL and an "x".
  struct Row {
    std::string git_file;
  } rows[] = {{"gitdir: /nowhere/at/all"}, {"not a gitdir line"}, {""}, {std::string("gitdir:\0x", 9)}};
  for (const auto& r : rows) {
    MemWrite(root / ".git", r.git_file);
    EXPECT_EQ(FindCanonicalGitRoot(fsys, root.string()), root.string()) << r.git_file;
  }
  // A gitdir whose commondir leads outside the worktrees layout.
  MemWrite(d.path / "gd" / "commondir", "../elsewhere");
  // This gitdir exists and holds a commondir file, so the lookup has more to follow than in the
  // rows above, yet must still fall back to the root it was given.
  MemWrite(root / ".git", "gitdir: " + (d.path / "gd").string());
  EXPECT_EQ(FindCanonicalGitRoot(fsys, root.string()), root.string());
  EXPECT_EQ(FindCanonicalGitRoot(fsys, ""), "");
}

// What a cloned repository can ship in place of an instruction file: only a
// regular file that stays inside the project after links is read; every
// other one is named in a warning and left out, without blocking.
TEST(AgentInstructionFiles, OnlyRegularFilesInsideTheirFolderAfterLinks) {
  MemDir d("mem_links");
  cli::localenv::FS fsys;
  const fs::path home = d.path / "home";
  const fs::path proj = d.path / "proj";
  const fs::path sub = proj / "sub";
  // An empty ".git" folder is enough to make proj the project root, so links in proj and in sub
  // are both measured against proj.
  fs::create_directories(proj / ".git");
  fs::create_directories(sub);
  fs::create_directories(proj / ".zedod");
  MemWrite(home / ".ssh" / "id_ed25519", "SECRET KEY");
  MemWrite(home / "dotfiles" / "agents.md", "my own rules");
  MemWrite(proj / "docs" / "guide.md", "project guide");
  // One byte over the limit, the smallest size that must be refused.
  MemWrite(proj / "AGENTS.local.md", std::string(env::kMaxDefinitionFileBytes + 1, 'x'));
  fs::create_directories(home / ".zedod");
  // The user's own file may lead anywhere in the home; the project's only
  // inside the project.
  fs::create_symlink(home / "dotfiles" / "agents.md", home / ".zedod" / "AGENTS.md");
  fs::create_symlink("docs/guide.md", proj / "AGENTS.md");
  fs::create_symlink(home / ".ssh" / "id_ed25519", proj / ".zedod" / "AGENTS.md");
  // Reading this device never reaches an end, so it has to be refused by its type, before any
  // read.
  fs::create_symlink("/dev/zero", sub / "AGENTS.md");
  // A folder link out of the project.
  MemWrite(home / ".ssh" / "AGENTS.md", "SECRET NOTES");
  // Here the folder is the link and the AGENTS.md behind it is a regular file. From sub,
  // "../../home/.ssh" leads to the test's home, so only the resolved path shows that the file lies
  // outside the project.
  fs::create_symlink("../../home/.ssh", sub / ".zedod");
  // Opening a fifo for reading normally waits for a writer, and none comes; a loader that opened
  // it that way would hang the test.
  ASSERT_EQ(::mkfifo((sub / "AGENTS.local.md").c_str(), 0600), 0);

  std::vector<std::string> warnings;
  auto files = LoadInstructionFiles(fsys, (home / ".zedod").string(), sub.string(),
                                    [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(Found(files, d.path),
            (std::vector<std::string>{"/home/.zedod/AGENTS.md User", "/proj/AGENTS.md Project"}));
  for (const auto& f : files) EXPECT_EQ(f.content.find("SECRET"), std::string::npos);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].content, "project guide");
  // Each refused file is named; a missing one is not.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {proj / ".zedod" / "AGENTS.md", "outside"},
      {proj / "AGENTS.local.md", "file too large"},
      {sub / "AGENTS.md", "not a regular file"},
      {sub / ".zedod" / "AGENTS.md", "outside"},
      {sub / "AGENTS.local.md", "not a regular file (fifo)"},
  };
  // With equal counts, an additional warning, such as one for a file that simply does not exist,
  // fails the test too.
  ASSERT_EQ(warnings.size(), refused.size()) << ::testing::PrintToString(warnings);
  for (const auto& [path, why] : refused) {
    bool named = false;
    for (const auto& w : warnings) {
      // Path and reason must stand in the same warning, and the colon marks the end of the path.
      named = named || (w.find(path.string() + ":") != std::string::npos &&
                        w.find(why) != std::string::npos);
    }
    EXPECT_TRUE(named) << path << " " << why << " in " << ::testing::PrintToString(warnings);
  }
}

TEST(AgentMemoryReminder, FullContextThenOnlyDiffs) {
  MemDir d("mem_diff");
  auto fsys = std::make_shared<cli::localenv::FS>();
  const fs::path global = d.path / "global";
  const fs::path project = d.path / "project";
  const fs::path cwd = d.path / "work";
  fs::create_directories(global);
  fs::create_directories(project);
  MemWrite(cwd / "AGENTS.md", "line1\nline2\nline3\n");
  MemWrite(global / "MEMORY.md", "remember this\n");
  MemoryReminderProvider p({.fs = fsys,
                            .global_dir = global.string(),
                            .project_dir = project.string(),
                            .user_dir = "",
                            .cwd = cwd.string()});
  std::vector<message::Message> convo;
  auto first = p.Provide(0, {"", convo});
  ASSERT_TRUE(first);
  EXPECT_NE(first->text.find("line2"), std::string::npos);
  EXPECT_NE(first->text.find("remember this"), std::string::npos);
  EXPECT_TRUE(p.Provide(1, {"", convo})->text.empty());  // nothing changed

  // One file changed, one removed and one added, so a single diff has to show all three kinds of
  // change.
  MemWrite(cwd / "AGENTS.md", "line1\nline2 changed\nline3\n");
  fs::remove(global / "MEMORY.md");
  MemWrite(cwd / "AGENTS.local.md", "  fresh local  \n");
  std::string diff = p.Provide(1, {"", convo})->text;
  EXPECT_NE(diff.find("-line2"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+line2 changed"), std::string::npos) << diff;
  EXPECT_NE(diff.find("removed"), std::string::npos) << diff;
  EXPECT_NE(diff.find("fresh local"), std::string::npos) << diff;
  EXPECT_TRUE(p.Provide(1, {"", convo})->text.empty());

  // A review pending holds the diff back; it comes once the review ends.
  EXPECT_FALSE(p.MarkReviewStarted());
  // The first call returned false and set the flag, so a second launcher is told here that a
  // review already started.
  EXPECT_TRUE(p.MarkReviewStarted());
  MemWrite(project / "MEMORY.md", "reviewed\n");
  // The silence must not move the baseline: if it did, "reviewed" would count as shown and would
  // be missing after the review ends.
  EXPECT_TRUE(p.Provide(1, {"", convo})->text.empty());
  p.NotifyReviewComplete();
  EXPECT_NE(p.Provide(1, {"", convo})->text.find("reviewed"), std::string::npos);

  // The model's own write to a memory folder moves the baseline silently.
  std::string input = R"({"file_path":)";
  base::json::AppendQuoted(input, (project / "MEMORY.md").string());
  input += "}";
  // The file changes on disk just as it did before; this tool call in the conversation, naming the
  // same path, is what marks the change as the model's own.
  convo.push_back(message::Message{
      .role = std::string(message::kRoleAssistant),
      .content = {message::ToolUseBlock{.id = "w", .name = "Edit", .input = {input}}}});
  MemWrite(project / "MEMORY.md", "model wrote\n");
  EXPECT_TRUE(p.Provide(1, {"", convo})->text.empty());
}

TEST(AgentMemoryReminder, AResumedConversationKeepsItsContext) {
  MemDir d("mem_resume");
  auto fsys = std::make_shared<cli::localenv::FS>();
  MemWrite(d.path / "w" / "AGENTS.md", "rules");
  // The folders g and p are never created: missing memory folders are not an error.
  MemoryReminderProvider p({.fs = fsys,
                            .global_dir = (d.path / "g").string(),
                            .project_dir = (d.path / "p").string(),
                            .cwd = (d.path / "w").string()});
  std::vector<message::Message> convo{message::Message{
      .role = std::string(message::kRoleUser),
      .content = {message::NewReminderBlock("<system-reminder>\nold\n</system-reminder>", "memory")}}};
  // The block with the source "memory" shows that the conversation already has its context, so
  // even point 0 sends nothing.
  EXPECT_TRUE(p.Provide(0, {"", convo})->text.empty());
  p.ResetCache();
  std::vector<message::Message> fresh;
  // With the cache dropped and no earlier block in the conversation, the full text comes at point
  // 1 as well, not just at point 0.
  EXPECT_NE(p.Provide(1, {"", fresh})->text.find("rules"), std::string::npos);
}

TEST(AgentMemoryReminder, DiffBlockCases) {
  EXPECT_EQ(BuildMemoryDiffBlock({{"/a", "x"}}, {{"/a", "x"}}), "");
  std::string out = BuildMemoryDiffBlock({{"/b", "old"}}, {{"/a", "  new  "}});
  EXPECT_LT(out.find("/a"), out.find("/b"));  // paths in byte order
  // A single line of 200000 bytes becomes two, of 100000 and 99999. Only a non-empty result is
  // required, so the form of a diff this large is left open.
  std::string big_before(200000, 'a'), big_after = big_before;
  big_after[100000] = '\n';
  EXPECT_FALSE(BuildMemoryDiffBlock({{"/x", big_before}}, {{"/x", big_after}}).empty());
}

}  // namespace
}  // namespace zedod::agent
