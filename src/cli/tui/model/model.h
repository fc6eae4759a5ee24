// The UI model's spine: the live view and the scrollback commit, the header
// box, the input box's rules and the status bar.
//
// Finished blocks are printed once above the program, into the terminal's
// scrollback, in list order ("commit"); everything else is the live area,
// drawn from View on every frame, fitted to the screen (oldest live lines
// give way to "… N more lines above") and padded to the tallest frame since
// the last reset so that it never shrinks under the cursor; the rows printed
// above it meanwhile count against that height, as they take the place of
// the area's top rows.
//
// Commit sequences never overlap: a new one starts only after the last one
// reported CommitDoneMsg. Every sequence carries the generation of the last
// full repaint; a repaint (a resize after the first) starts a new one, so
// what an older sequence still has to print is dropped and its CommitDoneMsg
// counts nothing down. Each printed piece reaches the terminal through a
// GatedOutputMsg that Update checks against the current generation, on the
// UI thread, before it hands the text to the toolkit.
//
// Seams for the parts of the interactive session built elsewhere: panels come
// through the Panel contract, and the application is read through AppInfo.
//
// This folder holds the model and the parts of it that look only down (the
// view, the key table, agent events, waiting inputs, the prompts, voice
// input, the composer's key rules); the commands that act on it are in
// commands/, and the update step that dispatches to commands, panels and
// the plugin manager is in dispatch/.
//
// THREAD-SAFETY: UI thread only (the toolkit calls Init, Update and View
// there); commands built here carry copies, never the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "cli/tui/composer/dispatch_rules.h"
#include "cli/tui/composer/main_composer.h"
#include "cli/tui/composer/voice.h"
#include "cli/tui/conversation/background.h"
#include "cli/tui/conversation/message.h"
#include "cli/tui/conversation/subagent.h"
#include "cli/tui/core/app_info.h"
#include "cli/tui/core/bg_tasks.h"
#include "cli/tui/core/images.h"
#include "cli/tui/core/info_host.h"
#include "cli/tui/core/plugin_cmd_state.h"
#include "cli/tui/core/plugin_host.h"
#include "cli/tui/core/preference_host.h"
#include "cli/tui/core/sandbox_host.h"
#include "cli/tui/core/scrolled_out.h"
#include "cli/tui/core/seal_msgs.h"
#include "cli/tui/core/service_host.h"
#include "cli/tui/core/session_host.h"
#include "cli/tui/core/spinner.h"
#include "cli/tui/core/state.h"
#include "cli/tui/core/turn_host.h"
#include "cli/tui/core/workspace.h"
#include "cli/tui/model/async_inputs.h"
#include "cli/tui/model/input_modes.h"
#include "cli/tui/model/local_shell.h"
#include "cli/tui/model/run_control.h"
#include "cli/tui/panel/panel.h"
#include "env/shell.h"
#include "platform/termui/color.h"
#include "platform/termui/keys.h"
#include "platform/termui/markdown.h"
#include "platform/termui/msg.h"
#include "platform/termui/program.h"
#include "platform/termui/textarea.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

struct CommandMatch;
struct LanguagePickerSpec;  // commands/cmd_models.h
struct ModelPickerSpec;     // commands/cmd_models.h
struct PromptServices;
class PromptController;
struct WeixinInboundMsg;

// The session's git worktree, for the question asked at exit; the process
// entry removes the worktree afterwards when `delete_on_exit` is set.
struct WorktreeSession {
  std::string path;
  bool delete_on_exit = false;
};

// The last command of a commit sequence.
struct CommitDoneMsg {
  uint64_t generation = 0;
};

// One piece of a commit or repaint sequence, output only while its
// generation is current.
struct GatedOutputMsg {
  enum class Kind { kPrint, kRaw, kClearScreen };
  uint64_t generation = 0;
  Kind kind = Kind::kPrint;
  std::string text;
};

// Closes the Ctrl+C exit window it was started with, unless a newer one
// has opened since.
struct CtrlCResetMsg {
  uint64_t generation = 0;
};

struct TokenUsage {
  long long input = 0;
  long long output = 0;
  long long cache_read = 0;
  long long cache_creation = 0;
};

enum class InputMode { kDefault = 0, kPlan = 1, kAuto = 2, kBypass = 3 };

// An open panel, drawn in place of the input box (see cli/tui/panel/).
// Whoever calls its Update holds a reference to it meanwhile: a panel may
// close itself from there.
using Panel = panel::Panel;

// The composer and the Markdown renderer are this many columns narrower than
// the screen; the composer's text also gives up the prompt's width.
inline constexpr int kComposerMargin = 6;

// Display lines of `text` (logical lines split at "\n", each wrapped at
// `width` as the text area wraps it), clamped to 1..cap. Stops counting
// past the cap.
int InputDisplayLines(std::string_view text, int width, int cap);

class Model : public termui::Model {
 public:
  explicit Model(AppInfo& app);

  termui::Cmd Init() override;
  termui::Cmd Update(const termui::Msg& msg) override;
  std::string View() override;
  std::vector<std::string> TakeScrolledOut() override;

  // Prints every finished block not yet in the scrollback, in order, as one
  // sequence; none while a sequence is outstanding or nothing is finished.
  termui::Cmd CommitMessages();
  // Clears screen and scrollback and prints the header and every block
  // again, under a new generation.
  termui::Cmd FullRepaint();
  // The header box, once per screen. Printed as an outstanding sequence
  // like a commit, so blocks committed meanwhile wait for it.
  termui::Cmd PrintHeader();
  std::string RenderStatusBar() const;
  std::vector<std::string> InputBorderLeftSegments() const;
  std::pair<std::string, bool> AlwaysOnThinkingLabel() const;
  std::string RenderInterjectPreview() const;
  std::string RenderInterjectPreviewAfresh() const;
  std::string RenderTipLine() const;
  // `parts` joined by "\n" with the oldest lines of parts[0] (the live
  // blocks) replaced by a notice so the whole fits `height`.
  std::string TrimLiveContent(std::vector<std::string> parts) const;

  // State read by the view; the update step of the session changes it.
  ContentState content;
  Spinner spinner;
  SuggestionState suggestion;
  InputHistoryState history;
  // The prompt box: text, paste placeholders, images, bash mode and the tip.
  MainComposer composer;
  std::shared_ptr<Panel> active_panel;
  InputMode input_mode = InputMode::kDefault;
  std::string model_name;
  bool running = false;
  bool ctrl_c_pending = false;
  std::string new_version_hint;
  TokenUsage turn_usage;
  TokenUsage total_usage;
  bool task_list_expanded = false;
  // Blocks render their Markdown with it; rebuilt with word wrap at the
  // width minus 6 whenever the width changes (none before the first size).
  std::unique_ptr<platform::termui::MarkdownRenderer> md_renderer;
  // Cancels the running turn; set by the run control. Ctrl+C and Esc during
  // a run call it after moving unconsumed interjections to the queue.
  std::function<void()> cancel_run;
  // The session's side of choosing a workspace at start; none: no choice
  // (a front end without an account). Set before Init; must outlive the
  // program.
  WorkspaceHost* workspace_host = nullptr;
  // The permission, question and plan prompts' side of the session (see
  // prompts.h); none: such requests are not shown. Set before Init; must
  // outlive the program.
  PromptServices* prompts = nullptr;

  // Run control and agent events (run_control.cpp, agent_events.cpp,
  // submit.cpp). The session that runs turns; none: Enter starts nothing.
  // Set before Init; must outlive the program.
  TurnHost* turn_host = nullptr;
  std::shared_ptr<conversation::SubAgentMessage> current_sub_agent;
  std::shared_ptr<conversation::SystemMessage> retry_msg;  // the live retry notice
  bool deferred_summarizer_swap = false;
  std::vector<BashResult> pending_bash_results;
  std::vector<PendingCommand> pending_commands;

  // Timers, services and side runs (service_handlers.cpp, side_runs.cpp,
  // plugin_msgs.cpp). The session's side; none: their messages only change
  // the model. Set before Init; must outlive the program.
  ServiceHost* services = nullptr;
  std::chrono::nanoseconds tip_delay{0};   // 0: TipDelay() from the environment
  conversation::MessagePtr reload_status;  // "Reloading plugins…" while shown
  conversation::MessagePtr marketplace_status;
  // The plugin, skill and hook commands (cmd_plugins.h): the session's
  // plugin side (none: they do nothing) and their state. Set before Init;
  // the host must outlive the program.
  PluginHost* plugin_host = nullptr;
  PluginCommandState plugin_cmds;
  std::string command_output_buf;  // informational texts since the last screen rebuild
  bool needs_screen_clear = false;
  bool workspace_from_login = false;  // the open workspace panel follows a login
  // A system block whose text also goes to command_output_buf.
  void ShowInfo(std::string text);
  // The tip timer of a run start; none without a tips manager.
  termui::Cmd ArmTipTimer();

  // The information, account and panel commands' side of the session
  // (cmd_info.h); none: they say they are not available. Set before Init;
  // must outlive the program. `mcp_tools_pending`: a reconnected MCP
  // server's tools wait for the running turn's end.
  InfoHost* info = nullptr;
  bool mcp_tools_pending = false;
  // The sandbox panel's side of the session (none: bare /sandbox says it is
  // not available). Set before Init; must outlive the program.
  SandboxHost* sandbox_host = nullptr;

  // Waiting inputs (async_inputs.cpp, local_shell.cpp, session_inputs.cpp):
  // the queued prompt being edited, notes of asynchronous inputs that
  // arrived during a turn and the announcements shown, the local shell
  // run, the worktree asked about at exit. Set `shell`,
  // `clock` (none: the system clock) and `worktree` before Init; they must
  // outlive the program.
  std::string editing_queued_id;
  std::vector<AsyncInputMsg> pending_async_inputs;
  std::set<std::string> shown_async_inputs;
  env::Shell* shell = nullptr;
  base::CancelFunc local_bash_cancel;
  uint64_t local_bash_run_seq = 0;
  uint64_t local_bash_active_run = 0;
  const base::Clock* clock = nullptr;
  WorktreeSession* worktree = nullptr;
  void RevertQueuedEdit();
  void FinalizeQueuedEdit();
  termui::Cmd StartNextQueuedRun();
  termui::Cmd StartPendingAsyncInputRun();
  termui::Cmd StartAsyncInputRun(const AsyncInputMsg& in);
  bool ShouldShowAsyncInputDisplay(std::string_view task_id, std::string_view source,
                                   std::string_view kind);
  void EnterBashMode();
  void ExitBashMode();
  termui::Cmd StartLocalBashRun(std::string command);
  void ShowWorktreeCleanupPanel();
  bool WantsWorktreeCleanup() const;

  // Keys of the prompt's modes: Shift+Tab moves to the next input mode,
  // /plan toggles plan mode (input_modes.cpp); Tab on a shown command list
  // completes it, false without a match (suggestions.cpp); Ctrl+G starts
  // or finishes a voice recording (voice.cpp).
  termui::Cmd CycleInputMode();
  termui::Cmd TogglePlanMode();
  bool CompleteSlashCommand();
  termui::Cmd ToggleVoiceRecording();

  // Keeps the "plugin-add" spinner running exactly while the open panel
  // reports busy (panel::BusyPanel); the spinner's first tick, if any.
  // Run after every key or result delivered to the open panel.
  termui::Cmd SyncPanelBusy();

  // The composer key rules (dispatch_rules.cpp): every key passes them
  // before the model's own keys.
  ComposerKeyResult ApplyComposerKeyRules(const termui::KeyMsg& key);
  // Hands a key to the open panel: Ctrl+C arrives as Esc, except at the
  // workspace choice and the worktree question.
  termui::Cmd DelegateKeyToPanel(const termui::KeyMsg& key);
  // Opens a new one-second Ctrl+C exit window.
  termui::Cmd CtrlCResetTick();
  AppInfo& app() const { return app_; }
  // Input modes (input_modes.cpp). The session's modes; none: the input
  // mode changes alone. Set before Init; must outlive the program.
  ModeHost* modes = nullptr;
  void SyncInputModeFromPermissionState();
  // Makes the engine and the agent follow `input_mode`.
  termui::Cmd ApplyInputMode();

  // Slash commands and their suggestions (commands.cpp, suggestions.cpp,
  // submit.cpp): the list under the prompt, rebuilt from its text after
  // every message; the dimmed argument hint (empty: none); the skill and
  // plugin command a typed "/name" finds, and the candidates of an
  // ambiguous plugin command name.
  std::string last_command_args;
  void RebuildSuggestionHint();
  std::string InlineArgHint() const;
  std::optional<SkillInfo> MatchSkill(std::string_view text) const;
  std::optional<PluginCommandInfo> MatchPluginCommand(std::string_view text) const;
  std::vector<PluginCommandInfo> PluginCommandDisambig(std::string_view text) const;
  // Closes the open panel and records `command` with the text of `key` as
  // its output, shown under its echo.
  void RecordPanelDismiss(const std::string& command, std::string_view key);

  // Session switching (cmd_session.cpp, cmd_session_panels.cpp): the
  // session's side and the panels its commands open (none: those rows, or
  // their panels, say they are not available yet); the side questions asked
  // per session id, oldest first, kept for the process; the text /btw
  // answers for "/status" (none: such a question goes to the model). Set
  // before Init; must outlive the program.
  SessionHost* sessions = nullptr;
  SessionPanels* session_panels = nullptr;
  std::map<std::string, std::vector<std::string>> btw_by_session;
  // The number of the newest side question sent to the model: only its
  // result reaches the panel (an earlier one was cancelled).
  uint64_t btw_run = 0;
  std::function<std::string()> status_text;
  termui::Cmd ClearSession();
  termui::Cmd ShowFork();
  termui::Cmd ShowForkWith(const std::string& announcement);
  termui::Cmd ShowForkFromBtw(std::string_view question);
  termui::Cmd ShowResume();
  termui::Cmd ShowResumeWithCancel(std::function<termui::Cmd()> on_cancel);
  termui::Cmd ShowRewind();
  termui::Cmd ShowRename();
  termui::Cmd DoRename(std::string_view name);
  termui::Cmd RunBtw();
  std::optional<std::string> BtwLocalAnswer(std::string_view question) const;
  void OpenBtwLocal(const std::string& question, std::string answer);
  // Empties the view for another conversation: blocks, attached images,
  // suggestions, the placeholder.
  void ResetViewForSession();
  // Preference commands (cmd_models.cpp): /models, /language, /voice and
  // /suggestion. `preferences` is the session's side; none: they change the
  // UI only. The pickers come from `model_picker` and `language_picker`;
  // none: the command says it is not available yet. Set before Init.
  PreferenceHost* preferences = nullptr;
  std::function<std::shared_ptr<Panel>(ModelPickerSpec)> model_picker;
  // Whether the session's endpoint is the user's own Anthropic one (direct
  // mode): the picker then offers only the models it serves. Set before Init.
  bool direct_anthropic = false;
  std::function<std::shared_ptr<Panel>(LanguagePickerSpec)> language_picker;
  ModelPickerSpec ModelPickerRequest();
  LanguagePickerSpec LanguagePickerRequest();
  termui::Cmd ShowModelSelector();
  termui::Cmd ShowLanguageSelector();
  termui::Cmd ToggleVoice();
  termui::Cmd ToggleSuggestion();

  // Voice input (voice.cpp, voice.h). `voice_host` is the session's side;
  // none: voice input is off. Set before Init; must outlive the program.
  VoiceRuntime voice;
  VoiceHost* voice_host = nullptr;
  bool VoiceEnabled() const;
  // A plain Space that voice input wants rather than the paste-burst
  // detector.
  bool VoiceShouldClaimSpaceKey(const termui::KeyMsg& key) const;
  // The update step's voice keys: a command (possibly none) when voice
  // input took the key, nullopt when it goes on.
  std::optional<termui::Cmd> HandleVoiceKey(const termui::KeyMsg& key);
  std::optional<termui::Cmd> HandleVoiceSpaceKey(const termui::KeyMsg& key);
  termui::Cmd StartVoiceRecording();
  termui::Cmd EnterSpaceRecording();
  termui::Cmd FinishVoiceRecording();
  termui::Cmd HandleSpaceHoldTimer(uint64_t epoch);
  termui::Cmd HandleSpaceIdleCheck(uint64_t epoch);
  termui::Cmd HandleVoiceMaxDuration(uint64_t epoch);
  // Transcribes `wav` on a worker, posting the partial and final texts or
  // the error through the host; the command itself returns no message.
  termui::Cmd VoiceTranscribeCmd(base::Context ctx, std::string wav);
  void ApplyVoicePartial(std::string_view delta);
  void ApplyVoiceResult(std::string_view text);
  void ApplyVoiceError(const base::Error& err);
  void EndVoiceSession(std::string value);
  // Ends any dictation at once (voice input switched off); the composer
  // gets back the text from before it.
  void AbortVoice();
  // The status bar's first segment, plain; empty unless recording or
  // transcribing.
  std::string VoiceStatusSegment() const;

  // Background tasks (cmd_tasks.cpp): /ps, /stop and the status bar's
  // count. `background_tasks` is the session's side; none: the commands say
  // no task store is configured. Set before Init; must outlive the program.
  // The count and the stuck ids are those of the last recount.
  BackgroundTaskHost* background_tasks = nullptr;
  int running_background_task_count = 0;
  std::vector<std::string> stale_background_task_ids;
  WallTime last_background_task_status_refresh{};  // zero before the first
  void ShowBackgroundProcesses();
  void StopBackgroundProcess();
  void StopBackgroundTaskIDs(const std::vector<std::string>& ids);
  // The stop tool's answer for one task.
  base::Result<std::string> StopBackgroundTask(const std::string& id);
  // The listed background tasks in the store's order: the running ones, or
  // also the finished ones (then only the last 20).
  base::Result<std::vector<env::Task>> BackgroundTasks(bool include_finished);
  // The /ps block's rows and the listing as plain text.
  std::pair<std::vector<conversation::BackgroundProcessDetails>, std::string>
  BackgroundProcessOutput(const std::vector<env::Task>& tasks, bool all);
  std::string BackgroundTaskOutputSnippet(const std::string& id);
  WallTime BackgroundTaskOutputModTime(const std::string& id);
  // The status bar's text for the last recount; empty while none runs.
  std::string BackgroundTaskStatusSegment() const;
  void RefreshBackgroundTaskStatus();
  // Recounts when a task ran at the last count and a minute has passed.
  void RefreshBackgroundTaskStatusIfDue(WallTime now);
  void RefreshBackgroundTaskStatusAt(WallTime now);
  // Zero `now`: the current time.
  std::vector<std::string> StaleRunningBackgroundTaskIDs(const std::vector<env::Task>& tasks,
                                                         WallTime now);

  bool ready() const { return ready_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int max_view_height() const { return max_view_height_; }
  int pending_commits() const { return pending_commits_; }
  uint64_t generation() const { return generation_; }
  uint64_t ctrl_c_generation() const { return ctrl_c_gen_; }
  bool header_printed() const { return header_printed_; }

  // Run control (run_control.cpp).
  termui::Cmd StartRunning();
  void StopRunning();
  std::string DefaultRunningLabel() const;
  void SetRunningLabel(std::string label);
  // Ends the running state for a turn's end; shows a failure and returns
  // its text (empty without an error).
  std::string HandleTurnError(const std::optional<base::Error>& err, std::string_view prefix);
  termui::Cmd FinishTurn(std::string_view text);
  // A desktop notification for something that waits on the user (a
  // permission, a question, a plan), unless the session's hook blocks it.
  void MaybeNotify(std::string_view hook_type, std::string_view analytics_type,
                   std::string_view title, std::string_view body);
  void CancelCurrentRun();
  void SealRetryMsg();
  void ClearTip();
  termui::Cmd RunAgentWithBlocks(std::string_view text, const std::vector<PendingImage>& imgs);
  // Appends the blocks of the session's stored conversation (ReplayHistory,
  // core/history.h; side_runs.cpp):
  // the caller empties the content state and the image counter first, when
  // there is anything to empty, and commits or repaints afterwards.
  void RenderHistory();
  termui::Cmd AppendUserWithImages(std::string text, const std::vector<PendingImage>& imgs);

 private:
  termui::Cmd Gated(GatedOutputMsg::Kind kind, std::string text) const;
  // The print steps of the header box (marking it printed), and of every
  // finished block not yet committed (advancing the committed count).
  std::vector<termui::Cmd> HeaderSteps();
  std::vector<termui::Cmd> CommitSteps();
  // `steps` as one outstanding sequence ending in CommitDoneMsg; none when
  // there are no steps.
  termui::Cmd Outstanding(std::vector<termui::Cmd> steps);
  // A piece of a commit or repaint sequence handed to the toolkit; a print
  // lowers the height floor by the rows it takes.
  termui::Cmd HandleGated(const GatedOutputMsg& m);
  // Agent events and the turn's end (agent_events.cpp); nullopt: not one.
  std::optional<termui::Cmd> HandleAgentMsg(const termui::Msg& msg);
  termui::Cmd HandleAgentResponse(const AgentResponseMsg& m);
  // Timers, services and side runs; nullopt: not one of theirs.
  std::optional<termui::Cmd> HandleServiceMsg(const termui::Msg& msg);
  std::optional<termui::Cmd> HandleSideRunMsg(const termui::Msg& msg);
  std::optional<termui::Cmd> HandlePluginMsg(const termui::Msg& msg);
  termui::Cmd HandleForkFromBtw(const ForkFromBtwMsg& m);
  termui::Cmd HandleInbound(const WeixinInboundMsg& m);
  termui::Cmd TurnCommand(std::vector<message::ContentBlock> blocks);
  void FinishOpenBlocks();
  // Enter in the prompt (submit.cpp).
  termui::Cmd Submit();
  termui::Cmd SubmitWhileRunning(const std::string& text);
  termui::Cmd StartTurn(std::string display, std::vector<message::ContentBlock> blocks,
                        const std::vector<PendingImage>& imgs, bool indicator);
  // Every prompt, shell command and slash command the user sends goes to the
  // team-presence reader (a no-op without a workspace).
  void AnalyzeIntent(std::string_view text);
  void OnSpinnerFrame();
  std::string InputBox() const;
  // `live` without the lines of its first block that are in the scrollback
  // already.
  std::string SkipScrolledOut(std::string live) const;
  // When the first live block is still streaming and `live` is taller than
  // `room` rows, its oldest lines (all but its last two) go into the
  // scrollback, taken by TakeScrolledOut, instead of being hidden; returns
  // `live` without them.
  std::string ScrollOut(std::string live, int room);
  // The key table: a command to return (possibly none) ends the handling;
  // nullopt lets the key go on to the text area.
  std::optional<termui::Cmd> HandleKey(const termui::KeyMsg& key);
  void CancelRunFromKey();
  // A new screen width: the composer's wrap width and the Markdown renderer.
  void ApplyWidth();
  // The closing steps every message goes through unless its handler returned
  // at once: the text area (not for mouse messages), the box's height, the
  // suggestion placeholder and the commit. `cmd` is the handler's command.
  termui::Cmd Close(const termui::Msg& msg, termui::Cmd cmd);
  // One message's update; Update adds the cursor blink's restart to it.
  termui::Cmd Step(const termui::Msg& msg);
  // A panel is drawn in the box's place: its cursor blink was let go, to be
  // started again once the box is back (see Update).
  bool blink_parked_ = false;
  void BrowseHistory(bool back);
  // The workspace choice at start.
  termui::Cmd StartWorkspaceChoice();
  void OpenWorkspacePanel();
  termui::Cmd SelectWorkspace(const auth::Workspace& ws, std::string_view source);
  termui::Cmd AfterWorkspaceSelected(termui::Cmd cmd);
  termui::Cmd HandleWorkspaceMsg(const termui::Msg& msg);
  // The prompts' messages and the keys of an open request panel (prompts.cpp).
  std::optional<termui::Cmd> UpdatePrompts(const termui::Msg& msg);
  InputSnapshot Snapshot() const;
  // Waiting inputs (async_inputs.cpp, local_shell.cpp, session_inputs.cpp).
  std::optional<termui::Cmd> HandleSessionInput(const termui::Msg& msg);
  termui::Cmd HandleAsyncInput(const AsyncInputMsg& m);
  termui::Cmd HandleLocalBashResult(const LocalBashResultMsg& m);
  termui::Cmd HandleClipboardImage(const ClipboardImageMsg& m);
  std::optional<termui::Cmd> HandleWorktreeKey(const termui::KeyMsg& key);
  termui::Cmd StartWaitingRun();
  termui::Cmd SubmitBash(const std::string& text);
  // A built-in command row (submit.cpp); the idle and the running forms.
  termui::Cmd RunSlashCommand(const std::string& text, const CommandMatch& match);
  bool CancelLocalBash();
  void NextTurnID();
  bool CursorOnFirstRow() const;
  bool CursorOnLastRow() const;
  platform::termui::Color InputColor() const;

  AppInfo& app_;
  bool ready_ = false;
  int width_ = 0;
  int height_ = 0;
  int max_view_height_ = 0;
  int pending_commits_ = 0;
  uint64_t generation_ = 0;
  ScrolledOut scrolled_out_;
  std::vector<std::string> scrolled_out_lines_;  // moved out by the last views, not yet taken
  bool header_printed_ = false;
  uint64_t ctrl_c_gen_ = 0;
  std::shared_ptr<Panel> workspace_panel_;
  WorkspaceChooser* workspace_chooser_ = nullptr;
  std::shared_ptr<PromptController> prompt_controller_;  // made on first use
  std::shared_ptr<Panel> worktree_panel_;
  // The last interjection preview and what it showed (RenderInterjectPreview):
  // a long pasted interjection is drawn once, not in every frame.
  mutable std::string interject_preview_key_;
  mutable std::string interject_preview_;
};

// The last `n` lines of `text` (all when it has no more; empty for n <= 0).
std::string HardTruncateTop(std::string_view text, int n);
// `text` in pieces of `height` lines when it is taller than a screen of
// more than one line; otherwise whole.
std::vector<std::string> SplitPrintChunks(std::string_view text, int height);
// Runs a tip's answer on a worker; posts nothing.
termui::Cmd TipActionCmd(TipAction action);

}  // namespace zedod::cli::tui::core
