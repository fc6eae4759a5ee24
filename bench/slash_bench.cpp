// The slash-command list, each figure beside its goal:
// build/bench/bench/zedod_slash_bench.
//   - the list's rebuild for one key with 200 skills and 200 plugin
//     commands (plugin lookups through a real plugin-command registry), for
//     "/" (every name matches) and "/s";
//   - the real zedod in a pseudo-terminal with 200 skills: keypress to the
//     frame that shows the changed list.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/tui/model/model.h"
#include "command/registry.h"
#include "e2e/harness.h"
#include "pty_session.h"
#include "smoke.h"
#include "testkit/pty_terminal.h"
#include "timing.h"

namespace {

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
using zedod::e2e::Harness;
using zedod::testkit::PtyTerminal;
using zedod::testkit::VirtualTerminal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Figure(const char* name, double value, const char* unit, const char* goal) {
  std::printf("%-48s %10.2f %-6s goal %s\n", name, value, unit, goal);
}

// The session's side as the list reads it: skills and plugin commands,
// plugin lookups through a registry as the App makes them.
class BenchHost final : public core::TurnHost {
 public:
  // Fills the two lists and the registry from the same loops, so a plugin command in the list can
  // also be looked up by its full name or its alias.
  BenchHost(int skills, int plugins) {
    for (int i = 0; i < skills; ++i) {
      skill_list.push_back({"skill-" + std::to_string(i), "Does skill work number " +
                                                              std::to_string(i) + " for you",
                            false});
    }
    for (int i = 0; i < plugins; ++i) {
      // The plugin number wraps at 50, so 200 commands make four per plugin: plug3 has cmd-3,
      // cmd-53, cmd-103 and cmd-153. The running number keeps the full names distinct.
      const std::string name = "plug" + std::to_string(i % 50) + ":cmd-" + std::to_string(i);
      plugin_list.push_back({name, "Plugin command " + std::to_string(i), {"s" + std::to_string(i)}});
      registry.Register({.qualified = name,
                         .aliases = {"s" + std::to_string(i)},
                         .payload = core::PluginCommandInfo{name, "plug", "", "Plugin command"}});
    }
  }
  // Turns are not part of this bench: the overrides for them report success or do nothing, and the
  // state queries give empty, zero or false.
  zedod::base::Status RunTurn(std::vector<zedod::message::ContentBlock>) override {
    return zedod::base::Ok();
  }
  zedod::base::Status RunNextAsyncInput() override { return zedod::base::Ok(); }
  void CancelTurn() override {}
  std::string SendInterject(std::string, std::vector<zedod::message::ContentBlock>) override {
    return {};
  }
  void RejectPendingInterjects(std::string_view) override {}
  std::vector<zedod::message::Message> Messages() const override { return {}; }
  int64_t TurnCount() const override { return 0; }
  bool CreditsExhausted() const override { return false; }
  std::string CreditsPurchaseURL() const override { return {}; }
  std::string SessionTitle() const override { return {}; }
  bool InWorktree() const override { return false; }
  // A linear scan for an exact name, so one lookup costs up to the full length of the skill list.
  std::optional<core::SkillInfo> FindSkill(std::string_view name) const override {
    for (const auto& s : skill_list) {
      if (s.name == name) return core::SkillInfo{s.name, "", "", s.description};
    }
    return std::nullopt;
  }
  // Turns the registry's result into the model's type: a match goes to `match`, and the candidates
  // of an ambiguous name go to `ambiguous`. The casts throw if a payload has another type, so
  // whatever is registered must carry a PluginCommandInfo, as the constructor does.
  core::PluginCommandLookup LookupPluginCommand(std::string_view name) const override {
    core::PluginCommandLookup out;
    const auto r = registry.Lookup(name);
    if (r.match) out.match = std::any_cast<core::PluginCommandInfo>(r.match->payload);
    for (const auto& e : r.disambig) {
      out.ambiguous.push_back(std::any_cast<core::PluginCommandInfo>(e.payload));
    }
    return out;
  }
  // Both summary getters return a copy of the whole vector, so a rebuild that calls them pays for
  // copying the list too.
  std::vector<core::SkillSummary> SkillSummaries() const override { return skill_list; }
  std::vector<core::PluginCommandSummary> PluginCommandSummaries() const override {
    return plugin_list;
  }
  void Notify(std::string_view, std::string_view) override {}
  bool ShouldNotify(std::string_view, std::string_view, std::string_view) override { return true; }
  void RecordUserMessage() override {}
  void RecordRunCompleted() override {}
  void RecordInterruption() override {}

  std::vector<core::SkillSummary> skill_list;
  std::vector<core::PluginCommandSummary> plugin_list;
  zedod::command::PluginRegistry registry;
};

void InProcess() {
  const int n = zedod::bench::SmokeOr(200, 5);
  const int runs = zedod::bench::SmokeOr(2000, 3);
  core::StaticAppInfo app;
  // The model keeps a raw pointer to the host, so the host is declared first and destroyed last.
  BenchHost host(n, n);
  core::Model m(app);
  m.turn_host = &host;
  (void)m.Update(termui::Msg(termui::WindowSizeMsg{80, 24}));
  for (const char* text : {"/", "/s"}) {
    m.composer.SetValue(text);
    // Drops what the previous text left behind, so the "/s" pass does not begin with the list
    // built for "/".
    m.suggestion.Clear();
    // The same rebuild is repeated on unchanged text. The match count put in the label below is
    // the one the last repetition left.
    const double us = zedod::bench::MedianMicros(runs, [&] { m.RebuildSuggestionHint(); });
    const std::string name = std::string("list rebuild per key, \"") + text + "\" (" +
                             std::to_string(m.suggestion.count) + " matches)";
    Figure(name.c_str(), us, "us", "<= 50 us");
  }
}

// Returns 1 as soon as an awaited frame fails to appear, and 0 once all keys are measured.
int InTerminal() {
  const int skills = zedod::bench::SmokeOr(200, 3);
  const int keys = zedod::bench::SmokeOr(40, 2);
  Harness h;
  // The skill files are written before the program starts, so they are already there when it looks
  // for skills.
  for (int i = 0; i < skills; ++i) {
    const std::string dir = h.home() + "/.zedod/skills/skill-" + std::to_string(i);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/SKILL.md") << "---\nname: skill-" << i
                                     << "\ndescription: Does skill work\n---\nDo it.\n";
  }
  const auto started = zedod::bench::StartInPty(h, zedod::e2e::ZedodBinary());
  PtyTerminal& t = *started;
  // Searches the whole screen text and gives up after 60 seconds with false, so a wait that fails
  // ends the run rather than hanging it.
  auto shows = [&](std::string_view text) {
    return t.WaitFor(
        [&](const VirtualTerminal& vt) { return vt.ScreenText().find(text) != std::string::npos; },
        60s);
  };
  if (!shows("Zedod Code")) return 1;
  t.Write("/");
  // The list has to be open before the first timed key, or that sample would include opening it.
  // The two trailing spaces stop a longer name with the same beginning from matching.
  if (!shows("/agents  ")) return 1;
  std::vector<double> ms;
  for (int i = 0; i < keys; ++i) {
    // Even passes type "s", turning "/" into "/s", and wait for the /skills row; odd passes send
    // DEL, the backspace key's byte, and wait for /agents to return. The awaited row must be
    // missing from the frame before, or the wait would end at once and measure nothing. The strict
    // alternation keeps the text from growing.
    const bool narrow = i % 2 == 0;
    // The pause comes before the clock starts, so it separates the keys without counting in the
    // sample.
    zedod::bench::KeyPause();
    const auto t0 = Clock::now();
    t.Write(narrow ? "s" : "\x7f");
    if (!shows(narrow ? "/skills  " : "/agents  ")) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // With 40 keys the median is index 20, the 21st smallest, drawn from narrowing and widening keys
  // together.
  std::sort(ms.begin(), ms.end());
  Figure("keypress to frame, list open (median)", ms[ms.size() / 2], "ms", "<= 8 ms");
  // Sends Ctrl-U and then Ctrl-C twice, and allows 30 seconds for the exit. The result of that
  // wait is ignored, since the figure is already printed.
  t.Write("\x15\x03\x03");
  (void)t.WaitExit(30s);
  return 0;
}

}  // namespace

int main() {
  InProcess();
  // The exit code comes from the terminal part alone; the in-process part just prints its figures.
  return InTerminal();
}
