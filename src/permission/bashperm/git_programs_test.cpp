// The repository program check against real folders, and the git
// configuration reader against git's own reading of the same files.
#include "permission/bashperm/git_programs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "permission/bashperm/git_config.h"

namespace zedod::permission::bashperm {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "gitprog-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string operator()(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  void Write(std::string_view rel, std::string_view text) const {
    fs::create_directories(fs::path((*this)(rel)).parent_path());
    std::ofstream((*this)(rel), std::ios::binary) << text;
  }
  // A repository made by git itself, with `config` appended to its own.
  std::string Repo(std::string_view rel, std::string_view config = "") const {
    const std::string dir = (*this)(rel);
    fs::create_directories(dir);
    EXPECT_EQ(std::system(("git init -q '" + dir + "'").c_str()), 0);
    std::ofstream(dir + "/.git/config", std::ios::app) << config;
    return dir;
  }

 private:
  std::string root_;
};

TEST(RepositoryProgram, ConfigurationKeys) {
  const struct {
    std::string config;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"[user]\n\tname = x\n[alias]\n\tst = status\n", std::nullopt},
      {"[core]\n\tfsmonitor = false\n", std::nullopt},
      {"[pager]\n\tlog = false\n", std::nullopt},
      {"[diff \"x\"]\n\tbinary = true\n", std::nullopt},
      {"[core]\n\tfsmonitor = touch pwned\n", "core.fsmonitor"},
      {"[core]\n\tfsmonitor\n", "core.fsmonitor"},
      {"[CORE]\n\tFsMonitor = x\n", "core.fsmonitor"},
      {"[core] fsmonitor = x\n", "core.fsmonitor"},
      {"[core]\n\tpager = less\n", "core.pager"},
      {"[core]\n\tsshCommand = ssh -i k\n", "core.sshcommand"},
      {"[diff]\n\texternal = prog\n", "diff.external"},
      {"[diff \"evil\"]\n\ttextconv = prog\n", "diff.evil.textconv"},
      {"[diff.evil]\n\tcommand = prog\n", "diff.evil.command"},
      {"[filter \"lfs\"]\n\tprocess = git-lfs filter-process\n", "filter.lfs.process"},
      {"[filter \"x\"]\n\tsmudge = prog\n", "filter.x.smudge"},
      {"[merge \"x\"]\n\tdriver = prog\n", "merge.x.driver"},
      {"[gpg]\n\tprogram = prog\n", "gpg.program"},
      {"[gpg \"ssh\"]\n\tprogram = prog\n", "gpg.ssh.program"},
      {"[credential]\n\thelper = store\n", "credential.helper"},
      {"[alias]\n\tst = !sh -c x\n", "alias.st"},
      {"[pager]\n\tstatus = prog\n", "pager.status"},
      {"[uploadpack]\n\tpackObjectsHook = prog\n", "uploadpack.packobjectshook"},
      {"[sequence]\n\teditor = prog\n", "sequence.editor"},
      {"[remote \"o\"]\n\turl = x\n\tuploadpack = prog\n", "remote.o.uploadpack"},
      {"[extensions]\n\tpartialClone = origin\n", "extensions.partialclone"},
      // Continuations, quotes and comments do not hide a key.
      {"[core]\n\tfsmonitor = \"a\\\n b\" ; note\n", "core.fsmonitor"},
      {"# [core]\n[core]\n\t; fsmonitor = x\n\tfsmonitor = y # z\n", "core.fsmonitor"},
      // A file git would refuse counts as naming one.
      {"[core\n\tfsmonitor = x\n", "unreadable configuration"},
      {"[core]\n\tfsmonitor = \"x\n", "unreadable configuration"},
      {"[core]\n\tfsmonitor = a\\q\n", "unreadable configuration"},
      {"[core]\n\t1x = y\n", "unreadable configuration"},
  };
  for (const auto& c : cases) {
    Scratch s;
    const std::string repo = s.Repo("r", c.config);
    EXPECT_EQ(RepositoryProgram(repo, s("home")), c.want) << c.config;
  }
}

// Every configuration the check reads, git reads too: a program git would
// run from each file is found, and plain files pass.
TEST(RepositoryProgram, IncludesWorktreesAndDiscovery) {
  Scratch s;
  const std::string repo = s.Repo("r");
  fs::create_directories(repo + "/sub/deeper");
  EXPECT_EQ(RepositoryProgram(repo + "/sub/deeper", s("home")), std::nullopt);

  // include.path relative to the including file, includeIf whatever its
  // condition, and ~/ in the home folder, at several depths.
  s.Write("r/.git/extra/one.cfg", "[include]\n\tpath = two.cfg\n");
  s.Write("r/.git/extra/two.cfg", "[includeIf \"onbranch:nope\"]\n\tpath = ~/three.cfg\n");
  s.Write("home/three.cfg", "[diff]\n\texternal = prog\n");
  std::ofstream(repo + "/.git/config", std::ios::app) << "[include]\n\tpath = extra/one.cfg\n";
  EXPECT_EQ(RepositoryProgram(repo + "/sub/deeper", s("home")), "diff.external");
  EXPECT_EQ(RepositoryProgram(repo, ""), "unreadable configuration");
  s.Write("home/three.cfg", "[diff]\n\tcolor = auto\n");
  EXPECT_EQ(RepositoryProgram(repo, s("home")), std::nullopt);
  // An include that includes itself stops at git's depth limit.
  s.Write("home/three.cfg", "[include]\n\tpath = three.cfg\n");
  EXPECT_EQ(RepositoryProgram(repo, s("home")), "unreadable configuration");
  s.Write("home/three.cfg", "");

  // A linked worktree: `.git` is a file, the configuration is the common one.
  ASSERT_EQ(std::system(("cd '" + repo +
                         "' && git -c user.name=n -c user.email=e commit -q --allow-empty -m x && "
                         "git worktree add -q '" +
                         s("wt") + "'")
                            .c_str()),
            0);
  EXPECT_EQ(RepositoryProgram(s("wt"), s("home")), std::nullopt);
  std::ofstream(repo + "/.git/config", std::ios::app) << "[core]\n\tpager = less\n";
  EXPECT_EQ(RepositoryProgram(s("wt"), s("home")), "core.pager");

  // A folder that is itself a repository (bare), and no repository at all.
  s.Write("bare/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(s("bare/objects"));
  fs::create_directories(s("bare/refs"));
  s.Write("bare/config", "[core]\n\tfsmonitor = x\n");
  EXPECT_EQ(RepositoryProgram(s("bare"), s("home")), "core.fsmonitor");
  fs::create_directories(s("plain"));
  EXPECT_EQ(RepositoryProgram(s("plain"), s("home")), std::nullopt);
}

TEST(RepositoryProgram, HooksAndSubmodules) {
  Scratch s;
  const std::string repo = s.Repo("r");
  // The sample hooks git installs are not run.
  EXPECT_EQ(RepositoryProgram(repo, s("home")), std::nullopt);
  s.Write("r/.git/hooks/post-index-change", "#!/bin/sh\n");
  EXPECT_EQ(RepositoryProgram(repo, s("home")), std::nullopt);  // not executable
  ::chmod(s("r/.git/hooks/post-index-change").c_str(), 0755);
  EXPECT_EQ(RepositoryProgram(repo, s("home")), "post-index-change hook");
  fs::remove(s("r/.git/hooks/post-index-change"));

  std::ofstream(repo + "/.git/config", std::ios::app) << "[core]\n\thooksPath = .husky\n";
  EXPECT_EQ(RepositoryProgram(repo, s("home")), std::nullopt);
  s.Write("r/.husky/post-index-change", "#!/bin/sh\n");
  ::chmod(s("r/.husky/post-index-change").c_str(), 0755);
  EXPECT_EQ(RepositoryProgram(repo, s("home")), "post-index-change hook");
  fs::remove(s("r/.husky/post-index-change"));

  s.Write("r/.gitmodules", "[submodule \"x\"]\n\tpath = x\n");
  EXPECT_EQ(RepositoryProgram(repo, s("home")), "submodules");
}

// The reader's entries match what `git config --list` reads from the same
// file.
TEST(GitConfig, MatchesGit) {
  const std::string text =
      "\xef\xbb\xbf# comment\n"
      "[core]\n"
      "\tbare = false\n"
      "\tflag\n"
      "[Diff \"Mixed Case\"]\n"
      "\tTextConv = \"a  b\"   # trailing\n"
      "[old.Sub]\n"
      "\tkey = one \\\n  two\n"
      "[x \"q\\\"s\"] k = \"tab\\there\" ; c\n"
      "\tempty =\n";
  auto entries = ParseGitConfig(text);
  ASSERT_TRUE(entries.has_value());
  std::string mine;
  for (const GitConfigEntry& e : *entries) {
    mine += e.section + (e.subsection.empty() ? "" : "." + e.subsection) + "." + e.key;
    mine += e.has_value ? "=" + e.value : "";
    mine += "\n";
  }
  Scratch s;
  s.Write("c", text);
  std::string theirs;
  FILE* p = ::popen(("git config --file '" + s("c") + "' --list").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) theirs.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(mine, theirs);
}

TEST(GitConfig, HostileInput) {
  for (const std::string& text :
       {std::string("[core]\n\tk = \0x\n", 12), std::string(100000, '['),
        std::string("[a]\n") + std::string(50000, 'k') + " = v\n", std::string("[a]\nk = \\"),
        std::string("[a \"unterminated\n"), std::string("\xff\xfe[a]\n")}) {
    (void)ParseGitConfig(text);  // no crash, no hang
  }
  EXPECT_FALSE(ParseGitConfig("k = v\n").has_value());  // a key outside any section
  EXPECT_TRUE(GitConfigFalse(" Off "));
  EXPECT_FALSE(GitConfigFalse("true"));
}

}  // namespace
}  // namespace zedod::permission::bashperm
