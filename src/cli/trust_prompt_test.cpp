/*
 * Tests the trust prompt from its helpers up to the whole decision, using real folders and pipes
 * instead of a terminal. One helper builds a throwaway home and repository, one feeds the typed
 * answer through a pipe, and one collects what is written. The last test keeps a single tree
 * through all its steps, because each step depends on the trust store the one before it left
 * behind.
 */
#include "cli/trust_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/localenv/folder_trust.h"
#include "platform/termui/text.h"

namespace zedod::cli {
namespace {

namespace fs = std::filesystem;

// Home and project are siblings under one temporary root, so the project is neither the home
// folder nor inside it and the home exemption does not apply to it.
class TrustTree {
 public:
  TrustTree() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zedod-trust-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ + "/home";
    project_ = root_ + "/project";
    fs::create_directories(home_);
    // A repository root bounds the walk for MCP server files.
    fs::create_directories(project_ + "/.git");
  }
  ~TrustTree() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& home() const { return home_; }
  const std::string& project() const { return project_; }
  // Takes a path relative to the project and creates the folders on the way, so a case can name a
  // nested file directly.
  void Write(const std::string& rel, std::string_view text) const {
    const fs::path p = fs::path(project_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  std::string root_, home_, project_;
};

// A pipe whose read end is the answer's source; the write end is closed
// after `input`, so a read past it sees the end.
struct AnswerPipe {
  int rd = -1;
  std::jthread writer;
  explicit AnswerPipe(std::string_view input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    rd = fds[0];
    // Written from a thread because a pipe holds a limited amount: a megabyte would block the
    // constructor before anyone reads. The text is copied in, since the caller's view may end
    // before the thread does.
    writer = std::jthread([w = fds[1], text = std::string(input)] {
      std::string_view rest = text;
      while (!rest.empty()) {
        ssize_t n = ::write(w, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(w);
    });
  }
  // Every case reads to the end or writes less than a pipe holds, so the
  // writer has finished or can finish.
  ~AnswerPipe() {
    // Joined before the read end is closed: writing to a pipe that has no reader raises SIGPIPE,
    // which would end the test process.
    writer.join();
    ::close(rd);
  }
};

// The text written to a pipe's write end by `fn`.
template <typename Fn>
std::string Captured(Fn fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  // The function runs to its end before anything is read, so its whole output has to fit in the
  // pipe's buffer.
  fn(fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The write end is closed by now, so the loop drains the buffer and stops at 0. Should a copy of
  // that end still be open, the non-blocking read returns -1 instead of waiting.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  return out;
}

TEST(FindWideningSourcesTest, NamesWhatWouldWidenAndNothingElse) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> want;  // relative path, what
  };
  // Deny rules and the "plan" mode only narrow, so they are not listed. For MCP files their
  // existence is enough, whatever they contain: an empty server list and a bare "{}" both count.
  const std::vector<Case> cases = {
      {"nothing", {{"README.md", "hi"}}, {}},
      {"narrowing settings only",
       {{".zedod/settings.json", R"({"permissions": {"deny": ["Bash"], "defaultMode": "plan"}})"}},
       {}},
      {"allow rules and hooks",
       {{".zedod/settings.json",
         R"({"permissions": {"allow": ["Bash"]},
             "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "true"}]}]}})"}},
       {{".zedod/settings.json", "allow rules, hooks"}}},
      {"mode and local file",
       {{".ziruva/settings.local.json", R"({"permissions": {"defaultMode": "acceptEdits"}})"}},
       {{".ziruva/settings.local.json", "defaultMode \"acceptEdits\""}}},
      {"mcp files, skills and agents",
       {{".mcp.json", R"({"mcpServers": {}})"},
        {".zedod/mcp.json", "{}"},
        {".zedod/skills/x/SKILL.md", "x"},
        {".zedod/agents/a.md", "a"}},
       {{".mcp.json", "MCP servers"},
        {".zedod/mcp.json", "MCP servers"},
        {".zedod/skills", "skills"},
        {".zedod/agents", "agents"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so files of one case cannot show up in the next.
    TrustTree t;
    for (const auto& [path, text] : c.files) t.Write(path, text);
    // An empty agents folder brings nothing.
    fs::create_directories(t.project() + "/.ziruva/agents");
    std::vector<std::pair<std::string, std::string>> got;
    for (const WideningSource& s : FindWideningSources(t.home(), t.project())) {
      // The paths must lie under the project; the prefix and its slash are then cut off, because
      // the temporary root differs on each run.
      ASSERT_TRUE(s.path.starts_with(t.project() + "/")) << s.path;
      got.emplace_back(s.path.substr(t.project().size() + 1), s.what);
    }
    // Compares the vectors as a whole, so the order of the sources is checked along with their
    // names.
    EXPECT_EQ(got, c.want);
  }
}

// The same kinds of file are listed when they lie in a project; here only the folder being the
// home makes the difference.
TEST(FindWideningSourcesTest, TheHomeFolderIsTheUsersOwn) {
  TrustTree t;
  std::ofstream(t.home() + "/.mcp.json") << "{}";
  fs::create_directories(t.home() + "/.zedod/skills/s");
  std::ofstream(t.home() + "/.zedod/skills/s/SKILL.md") << "s";
  EXPECT_TRUE(FindWideningSources(t.home(), t.home()).empty());
}

TEST(TrustQuestionTest, NamesFromFilesCannotReachTheTerminal) {
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // and "31" would become part of it.
  const std::string q = TrustQuestion("/p/\x1b]0;pwned\x07\x1b[2J", {{"/p/a\nb\x9b"
                                                                      "31m",
                                                                      "allow rules"},
                                                                     {"/p/\xff\xfe", "x"}});
  EXPECT_EQ(q.find('\x1b'), std::string::npos) << q;
  EXPECT_EQ(q.find('\x07'), std::string::npos) << q;
  // U+009B is the single-character form of ESC followed by "[", so it must not come out in its
  // UTF-8 encoding either.
  EXPECT_EQ(q.find("\xc2\x9b"), std::string::npos) << q;
  // Control characters appear in caret form: ESC as "^[" and BEL as "^G", so ESC followed by "[2J"
  // reads "^[[2J".
  EXPECT_NE(q.find("^[]0;pwned^G^[[2J"), std::string::npos) << q;
  // A line feed in a name shows as "^J", so a file name cannot start a line of its own in the
  // question.
  EXPECT_NE(q.find("/p/a^Jb"), std::string::npos) << q;
  EXPECT_TRUE(q.ends_with("Trust this folder? [y/N] ")) << q;
}

// Wrapped to the terminal, no word is split where the terminal would break
// the line; a path longer than a line is broken, the prompt stays as it is.
TEST(TrustQuestionTest, WrapsAtWordsForTheTerminalsWidth) {
  const std::string folder = "/home/someone/work/" + std::string(30, 'p');
  // The folder takes 49 columns and the source path 170. At widths 40 and 80 the path has to be
  // broken; at 200 its line, 185 columns with indent and label, fits whole.
  const std::vector<WideningSource> sources = {{folder + "/" + std::string(120, 'm'), "MCP servers"}};
  for (int width : {40, 80, 200}) {
    SCOPED_TRACE(width);
    const std::string q = TrustQuestion(folder, sources, width);
    for (const std::string& line : platform::termui::SplitLines(q)) {
      EXPECT_LE(platform::termui::StringWidth(line), width) << line;
    }
    // Both are words of the question's own text; finding them in one piece shows that the wrapping
    // cut neither.
    EXPECT_NE(q.find("allowed"), std::string::npos) << q;
    EXPECT_NE(q.find("yourself"), std::string::npos) << q;
    EXPECT_TRUE(q.ends_with("Trust this folder? [y/N] ")) << q;
  }
  EXPECT_EQ(TrustQuestion(folder, sources, 0), TrustQuestion(folder, sources));
}

TEST(TrustAnswerTest, OnlyYesIsYes) {
  for (std::string_view yes : {"y", "Y", "yes", " YES \t", "Yes\r"}) EXPECT_TRUE(IsYes(yes)) << yes;
  // "yess" and "y y" show that the whole answer must match, not its beginning. The last entry
  // gives its length because the NUL would otherwise end the view after "y".
  for (std::string_view no : std::initializer_list<std::string_view>{
           "", "n", "no", "yess", "y y", "ja", "\x1b[A", std::string_view("y\0", 2)}) {
    EXPECT_FALSE(IsYes(no)) << no;
  }
}

TEST(TrustAnswerTest, ReadsOneBoundedLine) {
  const base::Context ctx = base::Context::Background();
  {
    AnswerPipe p("yes\nmore typed ahead\n");
    EXPECT_EQ(ReadAnswerLine(ctx, p.rd), "yes");
  }
  {
    AnswerPipe p("");
    EXPECT_EQ(ReadAnswerLine(ctx, p.rd), "");
  }
  {
    // A megabyte without a line feed keeps the first bytes and ends at the end.
    AnswerPipe p(std::string(1 << 20, 'y'));
    EXPECT_EQ(ReadAnswerLine(ctx, p.rd, 16), std::string(16, 'y'));
  }
  {
    // NUL bytes and invalid UTF-8 are kept as read; they never say yes.
    AnswerPipe p(std::string("y\0\xff\n", 4));
    const std::string got = ReadAnswerLine(ctx, p.rd);
    // Three bytes remain, without the line feed. The NUL neither ends the string nor is trimmed
    // away, so the answer is longer than "y".
    EXPECT_EQ(got, std::string("y\0\xff", 3));
    EXPECT_FALSE(IsYes(got));
  }
}

TEST(TrustAnswerTest, ACancelledStartStopsWaiting) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // nobody writes: the read would wait forever
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The cancellation may come before the wait starts or during it. The loop's own test covers the
  // first, the cancel descriptor in the poll the second.
  std::jthread canceller([cancel = cancel] { cancel(); });
  EXPECT_EQ(ReadAnswerLine(ctx, fds[0]), "");
  canceller.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(DecideFolderTrustTest, AsksOnceRemembersYesAndKeepsNoOff) {
  const base::Context ctx = base::Context::Background();
  TrustTree t;
  const TrustPromptOptions base_options{.home = t.home(), .cwd = t.project(), .now_ms = 1000};

  // Nothing would widen: no question, nothing differs.
  std::string out = Captured([&](int fd) {
    // The answer offers a yes, yet the result is false: with no sources the question is not asked
    // and the pipe is not read.
    AnswerPipe p("y\n");
    TrustPromptOptions o = base_options;
    o.in_fd = p.rd;
    o.out_fd = fd;
    EXPECT_FALSE(DecideFolderTrust(ctx, o));
  });
  EXPECT_EQ(out, "");

  t.Write(".zedod/settings.json", R"({"hooks": {"Stop": [{"hooks": [{"command": "true"}]}]}})");
  // A plain no, the end of input and a bare Enter: all three must count as a refusal, as the
  // capital N in the prompt promises.
  for (std::string_view refusal : {"no\n", "", "\n"}) {
    out = Captured([&](int fd) {
      AnswerPipe p(refusal);
      TrustPromptOptions o = base_options;
      o.in_fd = p.rd;
      o.out_fd = fd;
      EXPECT_FALSE(DecideFolderTrust(ctx, o));
    });
    EXPECT_NE(out.find("settings.json: hooks"), std::string::npos) << out;
    EXPECT_NE(out.find("Not trusted"), std::string::npos) << out;
    // A refusal is not stored, which is also why each turn of this loop is asked again.
    EXPECT_TRUE(localenv::LoadTrustedFolders(t.home()).empty());
  }

  out = Captured([&](int fd) {
    AnswerPipe p("y\n");
    TrustPromptOptions o = base_options;
    o.in_fd = p.rd;
    o.out_fd = fd;
    EXPECT_TRUE(DecideFolderTrust(ctx, o));
  });
  // Nothing follows the prompt, so neither the refusal text nor a message about a failed save was
  // written.
  EXPECT_TRUE(out.ends_with("[y/N] ")) << out;
  EXPECT_EQ(localenv::LoadTrustedFolders(t.home()),
            std::vector<std::string>{localenv::TrustKeyFor(t.project())});

  // Remembered: the next start does not ask.
  out = Captured([&](int fd) {
    // An empty answer would count as a refusal, so the true below can come only from the stored
    // trust.
    AnswerPipe p("");
    TrustPromptOptions o = base_options;
    o.in_fd = p.rd;
    o.out_fd = fd;
    EXPECT_TRUE(DecideFolderTrust(ctx, o));
  });
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace zedod::cli
