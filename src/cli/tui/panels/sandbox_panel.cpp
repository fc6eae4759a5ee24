// The sandbox panel's state, keys and actions (the views: sandbox_view.cpp).
#include "cli/tui/panels/sandbox_panel.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

using K = termui::KeyType;

// Each item is sanitized but the separator is added as it is, so "\n  - " can start a new line
// while an item cannot slip in control characters of its own.
std::string SandboxJoin(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += termui::SanitizeLine(items[i]);
  }
  return out;
}

// Tab and Shift+Tab move as the arrows do in the list, mode and overrides views. The exclude view
// has its own meaning for Tab and does not use these.
bool SandboxIsUp(K k) { return k == K::kUp || k == K::kShiftTab; }
bool SandboxIsDown(K k) { return k == K::kDown || k == K::kTab; }

}  // namespace

// The row of the mode view that matches the settings: 0 for the sandbox with commands allowed
// automatically, 1 without that, 2 for off. A missing `enabled` counts as off, a missing
// auto-allow as on. UpdateMode writes the same mapping in reverse.
int SandboxModeIndex(const std::optional<config::SandboxSettings>& s) {
  if (!s || !s->enabled.value_or(false)) return 2;
  if (s->auto_allow_bash_if_sandboxed.has_value() && !*s->auto_allow_bash_if_sandboxed) return 1;
  return 0;
}

// Row 1 needs an explicit false; missing settings or a missing value give row 0, unsandboxed
// commands allowed.
int SandboxOverrideIndex(const std::optional<config::SandboxSettings>& s) {
  return s && s->allow_unsandboxed_commands.has_value() && !*s->allow_unsandboxed_commands ? 1 : 0;
}

std::string SandboxDependencyFixHint(std::string_view problem) {
  const struct {
    std::string_view needle;
    const char* key;
  } rows[] = {
      {"bubblewrap", "sandbox.deps.fix_bwrap"},
      {"socat", "sandbox.deps.fix_socat"},
      {"seccomp assets", "sandbox.deps.fix_seccomp"},
      {"sandbox-exec", "sandbox.deps.fix_sandbox_exec"},
      {"WSL1", "sandbox.deps.fix_wsl1"},
      {"32-bit x86", "sandbox.deps.fix_x86_32"},
  };
  // The first row whose text occurs anywhere in the problem wins, so the table's order decides
  // when several would match. The platform case after it must stand at the start, and an unknown
  // problem gives an empty hint.
  for (const auto& r : rows) {
    if (problem.find(r.needle) != std::string_view::npos) return i18n::T(r.key);
  }
  if (problem.starts_with("unsupported platform")) {
    return i18n::T("sandbox.deps.fix_unsupported_platform");
  }
  return {};
}

// The input is registered and focused by this one id; with two different ones, FocusOn would not
// find it.
constexpr std::string_view kSandboxExcludeInputID = "sandbox.exclude.input";

// `host` may be null: the settings then read as absent, the dependencies as empty, and nothing can
// be saved. The input has to exist before it is registered.
SandboxPanel::SandboxPanel(SandboxHost* host, std::function<void()> dismiss)
    : host_(host), dismiss_(std::move(dismiss)) {
  exclude_input_ = std::make_shared<PanelInput>(PanelInputOptions{
      .id = std::string(kSandboxExcludeInputID),
      .placeholder = i18n::T("sandbox.exclude.input_placeholder"),
      .prompt = "> ",
      .max_lines = 1,
      .focused_color = termui::Color::Adaptive("#2563EB", "#60A5FA"),
      .blurred_color = termui::Color::Adaptive("#64748B", "#94A3B8"),
      .images_disabled = true,
  });
  RegisterFocusable(exclude_input_);
  RefreshDeps();
}

std::optional<config::SandboxSettings> SandboxPanel::Effective() const {
  return host_ != nullptr ? host_->EffectiveSandboxSettings() : std::nullopt;
}

// The result is kept in `deps_`, which ModeBlocked reads on each key. The check itself runs here:
// on construction and when the mode or dependencies view is opened.
void SandboxPanel::RefreshDeps() {
  deps_ = host_ != nullptr && host_->HasSandboxService() ? host_->CheckSandboxDependencies()
                                                         : SandboxDeps{};
}

std::vector<std::string> SandboxPanel::ExcludedCommands() const {
  const std::optional<config::SandboxSettings> s = Effective();
  if (!s || !s->excluded_commands) return {};
  return *s->excluded_commands;
}

// Locked means that the merged settings fix `enabled` but the local ones do not, so the value
// comes from a place this panel does not write. If both set it, the mode can be changed. Local
// settings that cannot be read count as locked.
bool SandboxPanel::ModeLocked() const {
  if (host_ == nullptr) return false;
  const std::optional<config::SandboxSettings> merged = host_->MergedSandboxSettings();
  if (!merged || !merged->enabled.has_value()) return false;
  const base::Result<std::optional<config::SandboxSettings>> local =
      host_->LocalSandboxSettings();
  return !local || !*local || !(*local)->enabled.has_value();
}

// Returns the first reason found, in the order platform, dependencies, lock; an empty string means
// the mode can be changed. Without a sandbox service the lock alone is checked.
std::string SandboxPanel::ModeBlocked() const {
  if (host_ != nullptr && host_->HasSandboxService()) {
    const std::optional<config::SandboxSettings> s = Effective();
    std::vector<std::string> platforms{"darwin", "linux"};
    // A list in the settings replaces the two defaults; an empty one leaves them in place.
    if (s && s->enabled_platforms && !s->enabled_platforms->empty()) {
      platforms = *s->enabled_platforms;
    }
    const bool here = std::any_of(platforms.begin(), platforms.end(), [](const std::string& p) {
      return base::EqualFoldASCII(p, kSandboxPanelPlatform);
    });
    if (!here) {
      return i18n::T("sandbox.mode.platform_unsupported", kSandboxPanelPlatform,
                     SandboxJoin(platforms, ", "));
    }
    if (!deps_.errors.empty()) {
      // The first bullet is written here because the join puts its separator between items only:
      // errors a and b become "  - a" and "  - b" on two lines.
      return i18n::T("sandbox.mode.deps_missing", "  - " + SandboxJoin(deps_.errors, "\n  - "));
    }
  }
  if (ModeLocked()) return i18n::T("sandbox.mode.locked");
  return {};
}

termui::Cmd SandboxPanel::Update(const termui::Msg& msg) {
  // While the input has the focus it takes each message, not just keys, and the views below see
  // none.
  if (detail_ == SandboxDetailKind::kExclude && FocusedComponent() != nullptr) {
    return UpdateExcludeInput(msg);
  }
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr) return nullptr;
  // Cleared before the key is handled, so a message lives until the next key and one set by that
  // key's own handler survives.
  status_msg_.clear();
  if (key->paste) return nullptr;  // pasted text chooses nothing
  switch (detail_) {
    case SandboxDetailKind::kMode:
      UpdateMode(*key);
      break;
    case SandboxDetailKind::kOverrides:
      UpdateOverrides(*key);
      break;
    case SandboxDetailKind::kConfig:
      UpdateConfig(*key);
      break;
    case SandboxDetailKind::kDependencies:
      if (key->type == K::kEsc) detail_ = SandboxDetailKind::kList;
      break;
    case SandboxDetailKind::kExclude:
      UpdateExclude(*key);
      break;
    case SandboxDetailKind::kList:
    default:
      UpdateList(*key);
      break;
  }
  return nullptr;
}

void SandboxPanel::UpdateList(const termui::KeyMsg& key) {
  if (SandboxIsUp(key.type)) {
    cursor_ = std::max(0, cursor_ - 1);
  } else if (SandboxIsDown(key.type)) {
    // The list has four rows, 0 to 3, without wrap-around.
    cursor_ = std::min(3, cursor_ + 1);
  } else if (key.type == K::kEnter) {
    switch (cursor_) {
      case 0:
        // Checked again on opening, since a dependency may have been installed meanwhile and
        // ModeBlocked goes by the stored result. `cursor_` also serves the mode view, which
        // therefore opens on its row 0.
        RefreshDeps();
        detail_ = SandboxDetailKind::kMode;
        break;
      case 1:
        overrides_cursor_ = 0;
        detail_ = SandboxDetailKind::kOverrides;
        break;
      case 2:
        detail_ = SandboxDetailKind::kConfig;
        break;
      default:
        RefreshDeps();
        detail_ = SandboxDetailKind::kDependencies;
        break;
    }
  } else if (key.type == K::kEsc) {
    if (dismiss_) dismiss_();
  }
}

// `update` carries just the fields the caller set. On an error its text becomes the status and the
// caller stays in its view; without a host it fails with no message.
bool SandboxPanel::Commit(const config::SandboxSettings& update) {
  if (host_ == nullptr) return false;
  if (base::Status st = host_->ApplySandboxLocalUpdate(update); !st) {
    status_msg_ = st.error().What();
    return false;
  }
  return true;
}

void SandboxPanel::UpdateMode(const termui::KeyMsg& key) {
  if (key.type == K::kEsc) {
    // The mode view moved the shared `cursor_`, so it is put back on the list's mode row.
    cursor_ = 0;
    detail_ = SandboxDetailKind::kList;
    return;
  }
  // Esc is handled above this, so a blocked view can still be left.
  if (!ModeBlocked().empty()) return;
  if (SandboxIsUp(key.type)) {
    cursor_ = std::max(0, cursor_ - 1);
  } else if (SandboxIsDown(key.type)) {
    cursor_ = std::min(2, cursor_ + 1);
  } else if (key.type == K::kEnter) {
    config::SandboxSettings update;
    // Row 0 writes enabled and auto-allow as true, row 1 true and false, row 2 false for both.
    update.enabled = cursor_ != 2;
    update.auto_allow_bash_if_sandboxed = cursor_ == 0;
    if (!Commit(update)) return;
    status_msg_ = i18n::T("sandbox.mode.saved");
    cursor_ = 0;
    detail_ = SandboxDetailKind::kList;
  }
}

void SandboxPanel::UpdateOverrides(const termui::KeyMsg& key) {
  if (key.type == K::kEsc) {
    detail_ = SandboxDetailKind::kList;
    return;
  }
  const std::optional<config::SandboxSettings> s = Effective();
  // With the sandbox off, Esc is the one key that works here.
  if (!s || !s->enabled.value_or(false)) return;
  if (SandboxIsUp(key.type)) {
    overrides_cursor_ = std::max(0, overrides_cursor_ - 1);
  } else if (SandboxIsDown(key.type)) {
    // Rows 0 and 1 are the two settings; row 2 opens the excluded commands.
    overrides_cursor_ = std::min(2, overrides_cursor_ + 1);
  } else if (key.type == K::kEnter) {
    if (overrides_cursor_ == 2) {
      OpenExcludeEditor();
      return;
    }
    config::SandboxSettings update;
    // Row 0 allows unsandboxed commands and row 1 forbids them, the numbering SandboxOverrideIndex
    // reads back.
    update.allow_unsandboxed_commands = overrides_cursor_ == 0;
    if (!Commit(update)) return;
    status_msg_ = i18n::T("sandbox.overrides.saved");
    // Returns to the list's overrides row.
    cursor_ = 1;
    detail_ = SandboxDetailKind::kList;
  }
}

void SandboxPanel::UpdateConfig(const termui::KeyMsg& key) {
  ScrollState& sc = config_scroll_;
  if (key.type == K::kShiftDown) {
    // Stops once the last line is in view: 20 lines in a viewport of 5 end at offset 15. A
    // viewport of 0 does not scroll down.
    if (sc.viewport > 0 && sc.offset + sc.viewport < sc.total) ++sc.offset;
  } else if (key.type == K::kShiftUp) {
    sc.offset = std::max(0, sc.offset - 1);
  } else if (key.type == K::kEsc) {
    sc = ScrollState{};
    detail_ = SandboxDetailKind::kList;
  }
}

void SandboxPanel::ClearExcludeInput() {
  exclude_input_->ClearAttachments();
  exclude_input_->ResetBuffer();
}

// The editor opens with the focus in an empty input, so the next message goes to
// UpdateExcludeInput.
void SandboxPanel::OpenExcludeEditor() {
  detail_ = SandboxDetailKind::kExclude;
  exclude_cursor_ = 0;
  ClearExcludeInput();
  FocusOn(kSandboxExcludeInputID);
}

termui::Cmd SandboxPanel::UpdateExcludeInput(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  // Pasted keys go to the input before the switch, so a line break in pasted text does not commit
  // the pattern.
  if (key == nullptr || key->paste) return exclude_input_->Update(msg);
  switch (key->type) {
    case K::kTab:
    case K::kShiftTab:
    case K::kEsc:
      // Leaving the input this way keeps the typed text; it is still there when the focus returns.
      FocusPanelSelf();
      return nullptr;
    case K::kEnter:
      CommitExcludeAdd();
      return nullptr;
    case K::kUp:
      // Up leaves for the list from the top row; elsewhere it moves the cursor inside the text.
      if (exclude_input_->CursorAtTopRow()) {
        FocusPanelSelf();
        return nullptr;
      }
      break;
    default:
      break;
  }
  return exclude_input_->Update(msg);
}

void SandboxPanel::CommitExcludeAdd() {
  const std::string pattern(base::TrimSpace(exclude_input_->ValueWithExpandedPastes()));
  if (pattern.empty()) {
    status_msg_ = i18n::T("sandbox.exclude.invalid");
    return;
  }
  const std::vector<std::string> list = ExcludedCommands();
  // Compared exactly, case included, with the effective list, so a pattern from another settings
  // file counts as a duplicate too.
  if (std::find(list.begin(), list.end(), pattern) != list.end()) {
    status_msg_ = i18n::T("sandbox.exclude.exists", pattern);
    ClearExcludeInput();
    return;
  }
  if (host_ == nullptr) return;
  if (base::Status st = host_->AddSandboxExclude(pattern); !st) {
    status_msg_ = st.error().What();
    // The input is not cleared on failure, so the pattern can be tried again without retyping.
    return;
  }
  ClearExcludeInput();
  status_msg_ = i18n::T("sandbox.exclude.added", pattern);
}

void SandboxPanel::UpdateExclude(const termui::KeyMsg& key) {
  const int n = static_cast<int>(ExcludedCommands().size());
  switch (key.type) {
    case K::kUp:
      // May step to -1; the clamp after the switch brings it back to 0.
      --exclude_cursor_;
      break;
    case K::kDown:
      // Down on the last entry goes on into the input. With an empty list Down and Tab do nothing,
      // and Enter is the way into it.
      if (exclude_cursor_ < n - 1) {
        ++exclude_cursor_;
      } else if (n > 0) {
        FocusOn(kSandboxExcludeInputID);
      }
      break;
    case K::kTab:
    case K::kShiftTab:
      if (n > 0) FocusOn(kSandboxExcludeInputID);
      break;
    case K::kEnter:
      FocusOn(kSandboxExcludeInputID);
      break;
    case K::kBackspace:
    case K::kDelete:
      CommitExcludeRemove();
      break;
    case K::kEsc:
      ClearExcludeInput();
      FocusPanelSelf();
      detail_ = SandboxDetailKind::kOverrides;
      // Returns past the clamp; OpenExcludeEditor sets the cursor to 0 anyway.
      return;
    default:
      break;
  }
  // Read again because Backspace or Delete may just have shortened the list, and the cursor has to
  // stay on an entry that still exists.
  const int now = static_cast<int>(ExcludedCommands().size());
  exclude_cursor_ = std::max(0, exclude_cursor_);
  if (now > 0) exclude_cursor_ = std::min(exclude_cursor_, now - 1);
}

void SandboxPanel::CommitExcludeRemove() {
  const std::vector<std::string> list = ExcludedCommands();
  const int n = static_cast<int>(list.size());
  // The range check also covers an empty list, where no cursor position is valid.
  if (host_ == nullptr || exclude_cursor_ < 0 || exclude_cursor_ >= n) return;
  const std::string pattern = list[static_cast<size_t>(exclude_cursor_)];
  // Three results are possible: removed, not removed but without an error, and an error, whose
  // text replaces any status set before it.
  auto [removed, st] = host_->RemoveSandboxExclude(pattern);
  if (removed) {
    status_msg_ = i18n::T("sandbox.exclude.removed", pattern);
    // When the last entry goes, the cursor steps to the new last one: of three entries with the
    // cursor on 2, it moves to 1. Elsewhere it stays and the next entry moves up under it.
    if (exclude_cursor_ > 0 && exclude_cursor_ >= n - 1) --exclude_cursor_;
  } else if (st) {
    // Listed by a settings file this panel does not write.
    status_msg_ = i18n::T("sandbox.mode.locked");
  }
  if (!st) status_msg_ = st.error().What();
}

}  // namespace zedod::cli::tui::core
