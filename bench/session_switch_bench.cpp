// Switching between stored conversations in the real session object and UI
// model, each figure beside its goal: build/bench/bench/zedod_session_switch_bench.
//   - /resume of a 5,000-message session, from the choice in the panel to
//     its repainted screen (the restore, the replay and the repaint's
//     bytes);
//   - /fork of a 50 MB log (the copy without reasoning, then the switch);
//   - listing 1,000 stored sessions for the resume panel.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/localenv/project.h"
#include "cli/localenv/session_store.h"
#include "cli/tui/app/app.h"
#include "cli/tui/model/model.h"
#include "fakegateway/fake_gateway.h"
#include "message/message.h"
#include "platform/termui/commands.h"
#include "smoke.h"

namespace termui = zedod::platform::termui;
namespace core = zedod::cli::tui::core;
namespace app = zedod::cli::tui::app;
namespace localenv = zedod::cli::localenv;
namespace message = zedod::message;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The vector is taken by value, so sorting leaves the caller's samples in order. With an even
// count the upper middle value is taken: four samples give v[2], the third smallest. No samples
// give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The goal is text for the reader and is not compared with the value, so a missed goal does not
// change the exit code.
void Figure(const char* name, double value, const char* unit, const char* goal) {
  std::printf("%-48s %10.2f %-6s goal %s\n", name, value, unit, goal);
}

// Runs the model's commands as the program would, counting the bytes they
// print.
size_t Drive(core::Model& m, const termui::Cmd& cmd) {
  // An empty command, or one that yields an empty message, ends its branch of the recursion and
  // counts as 0 bytes.
  if (!cmd) return 0;
  const termui::Msg msg = cmd();
  if (!msg) return 0;
  size_t n = 0;
  // Sequences and batches are both walked depth first on this thread, so a batch's commands run
  // one after another and their times add up.
  if (const auto* s = msg.As<termui::SequenceMsg>()) {
    for (const auto& c : s->cmds) n += Drive(m, c);
  } else if (const auto* b = msg.As<termui::BatchMsg>()) {
    for (const auto& c : b->cmds) n += Drive(m, c);
  } else if (const auto* p = msg.As<termui::PrintMsg>()) {
    n += p->text.size();
  } else if (const auto* r = msg.As<termui::RawWriteMsg>()) {
    // Raw terminal bytes count beside the printed text, so the total covers both kinds of output.
    n += r->bytes.size();
  } else if (!msg.Is<termui::ClearScreenMsg>() && !msg.Is<termui::TickMsg>()) {
    // Anything else is fed back to the model, and the command Update returns is driven in turn
    // until nothing follows. Ticks are dropped here, because a timer that rearms itself in Update
    // would keep this recursion going.
    n += Drive(m, m.Update(msg));
  }
  return n;
}

// Keeps the resume panel's fields so the bench can make the choice.
class ChoosingPanels final : public core::SessionPanels {
 public:
  std::shared_ptr<zedod::cli::tui::panel::Panel> NewResumePanel(core::ResumePanelSpec s) override {
    // The whole spec is kept, its on_resume callback included, so main can make the choice with no
    // panel on the screen. A later call overwrites it, so it has to be read after the ShowResume
    // it belongs to.
    resume = std::move(s);
    return nullptr;
  }
  std::shared_ptr<zedod::cli::tui::panel::Panel> NewRewindPanel(core::RewindPanelSpec) override {
    return nullptr;
  }
  std::shared_ptr<zedod::cli::tui::panel::Panel> NewBtwPanel(core::BtwPanelSpec) override {
    return nullptr;
  }
  core::ResumePanelSpec resume;
};

struct Dirs {
  std::string root;
  std::string home;
  std::string project;
  Dirs() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer rather
    // than a temporary or a constant string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "switch-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    home = root + "/home";
    project = root + "/project";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(project);
  }
  ~Dirs() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // The bench writes its logs here through its own store and then asks the session to resume them
  // by id, so this path has to agree with the folder the session works out from the same home and
  // project.
  std::string Sessions() const {
    return home + "/.zedod/projects/" +
           localenv::SanitizeProjectPath(localenv::FindCanonicalGitRoot(project)) + "/sessions";
  }
};

message::Message Msg(bool user, std::string text) {
  message::Message m{.role = std::string(user ? message::kRoleUser : message::kRoleAssistant),
                     .content = {message::TextBlock{.text = std::move(text)}}};
  if (!user) m.meta = message::MessageMeta{.provider = "anthropic"};
  return m;
}

// A log of `count` messages, alternating user and assistant, each `size`
// bytes of text.
void WriteLog(localenv::SessionStore& store, const std::string& id, int count, size_t size) {
  const auto ctx = zedod::base::Context::Background();
  // Messages form one chain: u0 has an empty parent, u1 points to u0, u2 to u1. The uuids restart
  // at u0 in another log, so they are unique within one log but not across logs.
  std::string parent;
  for (int i = 0; i < count; ++i) {
    // The filler letter moves on with the index and wraps after 26, so message 27 is filled with
    // 'b'. The "message 27 " prefix comes on top of the `size` filler bytes.
    message::Message m = Msg(i % 2 == 0, "message " + std::to_string(i) + " " +
                                             std::string(size, static_cast<char>('a' + i % 26)));
    m.uuid = "u" + std::to_string(i);
    m.parent_uuid = parent;
    parent = m.uuid;
    (void)store.Append(ctx, id, m);
  }
}

// Returns null after printing the error, which main turns into exit code 1. The fixed token and
// the gateway's base URL let the app start with no real login.
std::unique_ptr<app::App> NewBenchApp(const Dirs& d, zedod::fakegateway::FakeGateway& gw) {
  app::AppOptions o;
  o.version = "bench";
  o.auth = zedod::cli::auth::AuthResult{.mode = zedod::cli::auth::Mode::kOAuth, .token_source = [] {
                                          return zedod::base::Result<std::string>("tok");
                                        }};
  o.home = d.home;
  o.cwd = d.project;
  o.api_base_url = gw.BaseUrl();
  auto made = app::NewApp(zedod::base::Context::Background(), std::move(o));
  if (!made) {
    std::fprintf(stderr, "NewApp: %s\n", made.error().What().c_str());
    return nullptr;
  }
  return std::move(*made);
}

}  // namespace

int main() {
  const int resume_messages = zedod::bench::SmokeOr(5000, 20);
  // The full size is 50 * 1,048,576 = 52,428,800 bytes, the small one 64 * 1,024 = 65,536.
  const size_t fork_bytes = zedod::bench::SmokeOr<size_t>(50u << 20, 64u << 10);
  const int stored_sessions = zedod::bench::SmokeOr(1000, 5);
  const int rounds = zedod::bench::SmokeOr(5, 1);

  // Declared before the session, so it outlives it. A request that reaches it gets a 500, so the
  // figures cannot depend on a model's reply.
  zedod::fakegateway::FakeGateway gw;
  gw.SetHandler([](const zedod::fakegateway::RecordedRequest&) {
    return zedod::fakegateway::Response::Error(500, "{}");
  });
  // Locals are destroyed in reverse order, so the temporary tree outlives the store and the
  // session that use it.
  Dirs d;
  localenv::SessionStore store(d.Sessions());
  auto session = NewBenchApp(d, gw);
  if (!session) return 1;
  std::unique_ptr<core::Model> m = app::NewModel(*session);
  ChoosingPanels panels;
  m->session_panels = &panels;
  // The model gets its screen size before anything is measured. The repaint's byte count belongs
  // to this 120 by 40 screen and is not comparable with one taken at another size.
  Drive(*m, [] { return termui::Msg(termui::WindowSizeMsg{120, 40}); });

  // 1. /resume of a 5,000-message session to its repainted screen.
  {
    const std::string big(32, 'b');
    WriteLog(store, big, resume_messages, 200);
    const std::string small(32, 'c');
    WriteLog(store, small, 2, 10);
    std::vector<double> times;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      // Start each round from the small session, so the choice switches.
      (void)session->ResumeSession(small);
      // Opening the panel stays outside the timed span. It hands panels.resume a fresh session
      // list and callback for this round.
      Drive(*m, m->ShowResume());
      auto it = std::find_if(panels.resume.sessions.begin(), panels.resume.sessions.end(),
                             [&](const localenv::SessionSummary& s) { return s.id == big; });
      if (it == panels.resume.sessions.end()) return 1;
      // The choice is copied out, so it stays valid even if the stored spec is replaced while the
      // command runs.
      const localenv::SessionSummary chosen = *it;
      const auto start = Clock::now();
      // Building the command and driving all that follows from it are both timed. The byte count
      // is overwritten per round, so the last round's is the one printed.
      bytes = Drive(*m, panels.resume.on_resume(chosen));
      times.push_back(Ms(Clock::now() - start));
    }
    char name[96];
    std::snprintf(name, sizeof name, "/resume of %d messages to repainted screen", resume_messages);
    Figure(name, Median(times), "ms", "<= 250 ms");
    Figure("  bytes of that repaint", static_cast<double>(bytes), "B", "(for reference)");
  }

  // 2. /fork of a 50 MB log.
  {
    const std::string id(32, 'f');
    const size_t per = 100 * 1024;
    // 52,428,800 / 102,400 gives 512 messages. The small size divides to 0, and the floor of 2
    // still leaves one user and one assistant message.
    WriteLog(store, id, static_cast<int>(std::max<size_t>(2, fork_bytes / per)), per);
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      // A fork leaves the session on the new copy, so the source is resumed again first; otherwise
      // the second round would fork the first fork.
      if (!session->ResumeSession(id)) return 1;
      const auto start = Clock::now();
      auto forked = session->ForkSession();
      times.push_back(Ms(Clock::now() - start));
      if (!forked) {
        std::fprintf(stderr, "fork: %s\n", forked.error().What().c_str());
        return 1;
      }
      // SessionID now names the fork, so this deletes the new log and keeps the source. Without it
      // a large copy would be left behind per round and would also turn up in the listing below.
      std::filesystem::remove(store.SessionPath(session->SessionID()));
    }
    char name[96];
    std::snprintf(name, sizeof name, "/fork of a %zu MB log", fork_bytes >> 20);
    Figure(name, Median(times), "ms", "<= 300 ms");
    // Where the time goes: the copy without the reasoning, then the switch
    // (the restore reads the whole log once).
    const std::string copy(32, 'd');
    // One separate run, split at t1, so the two parts need not add up to the median above.
    auto t0 = Clock::now();
    (void)store.CopySessionWithoutReasoning(id, copy, "openai");
    auto t1 = Clock::now();
    (void)session->ResumeSession(copy);
    auto t2 = Clock::now();
    Figure("  of which the copy without reasoning", Ms(t1 - t0), "ms", "(for reference)");
    Figure("  of which the switch", Ms(t2 - t1), "ms", "(for reference)");
    std::filesystem::remove(store.SessionPath(copy));
  }

  // 3. Listing 1,000 stored sessions.
  {
    // The 'b', 'c' and 'f' logs of the earlier parts are still in the folder beside the ones
    // written here.
    for (int i = 0; i < stored_sessions; ++i) {
      char id[33];
      // 32 hex digits and the terminating zero fill the 33 bytes. Index 9 becomes 31 digits of
      // padding and counter followed by "a", so the ids are distinct.
      std::snprintf(id, sizeof id, "%032x", i + 1);
      WriteLog(store, id, 4, 80);
    }
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      auto listed = session->ListSessions();
      times.push_back(Ms(Clock::now() - start));
      if (!listed) return 1;
    }
    char name[96];
    std::snprintf(name, sizeof name, "listing %d stored sessions", stored_sessions);
    Figure(name, Median(times), "ms", "<= 100 ms");
  }
  // The model was built on the session and holds a raw pointer to panels, so it goes first, while
  // both still exist.
  m.reset();
  session->Close();
  return 0;
}
