// SandboxPanel: the panel of a bare /sandbox, the editor of the command
// sandbox's settings. A menu of four sections, each with a one-line
// summary: Mode and Overrides change settings (under Overrides lies the
// editor of the excluded-command patterns), Config and Dependencies only
// show. Every change is written at once into the "sandbox" object of the
// project's local settings file and applied to the running sandbox through
// the SandboxHost; there is no save step and no undo.
//
// Under Overrides lies the editor of the excluded-command patterns: the
// list, and a one-line text input (PanelInput) in the panel's focus ring;
// Tab, Enter and ↓ on the last row move between them.
//
// The panel keeps no copy of the settings: every key and every spec reads
// them afresh from the host. The one thing kept is the dependency check,
// which starts a probe process: it is taken when the panel opens and again
// when the Mode or Dependencies section opens, never while drawing.
//
// Opened by ShowSandbox (info_commands.cpp); the keys and actions are in
// sandbox_panel.cpp, the views in sandbox_view.cpp.
//
// THREAD-SAFETY: UI thread only; the host's writes run inside Update.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tui/core/sandbox_host.h"
#include "cli/tui/core/scroll.h"
#include "cli/tui/panel/focus_ring.h"
#include "cli/tui/panel/panel.h"
#include "cli/tui/panels/panel_input.h"
#include "config/sandbox.h"
#include "platform/os/platform_name.h"
#include "platform/termui/keys.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

enum class SandboxDetailKind {
  kList = 0,
  kMode = 1,
  kOverrides = 2,
  kConfig = 3,
  kDependencies = 4,
  kExclude = 5,
};

// The system this build confines commands on, as the settings'
// enabledPlatforms name it.
inline constexpr std::string_view kSandboxPanelPlatform = platform::os::kOSName;

// The mode in force: 2 ("No Sandbox") unless enabled; 1 when
// autoAllowBashIfSandboxed is set to false; else 0.
int SandboxModeIndex(const std::optional<config::SandboxSettings>& s);
// 1 ("Strict sandbox mode") when allowUnsandboxedCommands is set to false.
int SandboxOverrideIndex(const std::optional<config::SandboxSettings>& s);
// The fix hint for a dependency problem; empty when none fits.
std::string SandboxDependencyFixHint(std::string_view problem);
// The lines of the Config section, plain (no styles).
std::vector<std::string> SandboxConfigText(const std::optional<config::SandboxSettings>& s);

class SandboxPanel final : public panel::Panel, public panel::PanelBase {
 public:
  SandboxPanel(SandboxHost* host, std::function<void()> dismiss);

  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;
  termui::Cmd Update(const termui::Msg& msg) override;

  // The text that keeps the Mode section from changing anything; empty
  // when it is free.
  std::string ModeBlocked() const;
  bool ModeLocked() const;
  std::vector<std::string> ExcludedCommands() const;

  SandboxDetailKind Detail() const { return detail_; }
  int Cursor() const { return cursor_; }
  int OverridesCursor() const { return overrides_cursor_; }
  int ExcludeCursor() const { return exclude_cursor_; }
  const ScrollState& ConfigScroll() const { return config_scroll_; }
  const std::string& StatusMsg() const { return status_msg_; }
  const SandboxDeps& Deps() const { return deps_; }
  PanelInput& ExcludeInput() { return *exclude_input_; }

 private:
  std::optional<config::SandboxSettings> Effective() const;
  void RefreshDeps();
  void UpdateList(const termui::KeyMsg& key);
  void UpdateMode(const termui::KeyMsg& key);
  void UpdateOverrides(const termui::KeyMsg& key);
  void UpdateConfig(const termui::KeyMsg& key);
  void UpdateExclude(const termui::KeyMsg& key);
  void OpenExcludeEditor();
  void CommitExcludeRemove();
  void CommitExcludeAdd();
  void ClearExcludeInput();
  // The focused input's keys and messages.
  termui::Cmd UpdateExcludeInput(const termui::Msg& msg);
  // Sets the status to the error's text; whether it succeeded.
  bool Commit(const config::SandboxSettings& update);

  std::vector<panel::PanelBlock> SpecList(const panel::PanelTheme& theme) const;
  std::vector<panel::PanelBlock> SpecMode(const panel::PanelTheme& theme) const;
  std::vector<panel::PanelBlock> SpecOverrides(const panel::PanelTheme& theme) const;
  std::vector<panel::PanelBlock> SpecConfig();
  std::vector<panel::PanelBlock> SpecDependencies() const;
  std::vector<panel::PanelBlock> SpecExclude(const panel::PanelTheme& theme, int width) const;
  // An empty line and the status, when there is one.
  void AddStatusLines(std::vector<std::string>& lines, const panel::PanelTheme& theme) const;

  SandboxHost* host_;
  std::function<void()> dismiss_;
  int cursor_ = 0;
  SandboxDetailKind detail_ = SandboxDetailKind::kList;
  int overrides_cursor_ = 0;
  int exclude_cursor_ = 0;
  ScrollState config_scroll_;
  std::string status_msg_;
  SandboxDeps deps_;
  std::shared_ptr<PanelInput> exclude_input_;
};

}  // namespace zedod::cli::tui::core
