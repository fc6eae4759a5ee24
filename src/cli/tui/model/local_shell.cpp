// Local shell mode: the mode switch, the run on a worker and its result.
#include "cli/tui/model/local_shell.h"

#include "base/context.h"
#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/model/model.h"
#include "env/shell.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {

std::string FormatLocalBashOutput(std::string_view stdout_text, std::string_view stderr_text,
                                  std::string_view reason) {
  std::string out;
  out.reserve(stdout_text.size() + stderr_text.size() + 32);
  out += stdout_text;
  out += stderr_text;
  std::string_view notice;
  // Other reasons leave the notice empty, so a non-zero exit shows its output alone.
  if (reason == env::kShellTimedOut) notice = i18n::T("bash.timed_out");
  if (reason == env::kShellUserCancelled) notice = i18n::T("bash.cancelled");
  if (!notice.empty()) {
    // Output "a" gets a line feed before the notice, "a\n" gets no second one, and empty output
    // leaves the notice on the first line.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += notice;
  }
  return out;
}

void Model::EnterBashMode() {
  composer.EnterBashMode(i18n::T("input.bash"));
}

void Model::ExitBashMode() {
  composer.ExitBashMode(i18n::T("input.default"));
}

// Runs in two halves: the block, the run id and the cancel function are set here on the UI thread,
// while the returned command executes the shell and reports through LocalBashResultMsg.
termui::Cmd Model::StartLocalBashRun(std::string command) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Copied before the lambda below moves `cancel` away, so both the model and the worker can
  // cancel the context.
  local_bash_cancel = cancel;
  const uint64_t run_id = ++local_bash_run_seq;
  local_bash_active_run = run_id;
  auto block = std::make_shared<conversation::BashLocalMessage>(command, "");
  content.AddMessage(block);
  env::Shell* sh = shell;
  return [sh, ctx = std::move(ctx), cancel = std::move(cancel), command = std::move(command),
          block = std::move(block), run_id]() {
    LocalBashResultMsg out;
    out.target = block;
    out.cmd = command;
    out.run_id = run_id;
    // A missing shell still yields a result with an error, so the run ends by the usual path.
    if (sh == nullptr) {
      out.err = base::Error("no shell in this session");
    } else if (auto r = sh->Execute(ctx, command, kLocalBashTimeout)) {
      out.stdout_text = std::move(r->stdout_text);
      out.stderr_text = std::move(r->stderr_text);
      out.reason = std::move(r->reason);
    } else {
      out.err = r.error();
    }
    cancel();  // releases the context
    return termui::Msg(std::move(out));
  };
}

termui::Cmd Model::HandleLocalBashResult(const LocalBashResultMsg& m) {
  if (m.target) {
    if (m.err) {
      m.target->AppendOutput(i18n::T("bash.error_prefix", m.err->What()));
    } else {
      m.target->AppendOutput(FormatLocalBashOutput(m.stdout_text, m.stderr_text, m.reason));
      // Kept for the next prompt with the raw streams, without the notice; a command the shell
      // could not run is not recorded.
      pending_bash_results.push_back(BashResult{m.cmd, m.stdout_text, m.stderr_text});
    }
    m.target->SetDone();
  }
  // Only the active run may end the running state. If run 1 was cancelled and run 2 has started,
  // the late result of run 1 still fills its own block but leaves run 2 going. Id 0 stands for no
  // run and must not match an idle model.
  if (m.run_id != 0 && m.run_id == local_bash_active_run) {
    local_bash_cancel = nullptr;
    local_bash_active_run = 0;
    StopRunning();
    ctrl_c_pending = false;
  }
  return CommitMessages();
}

bool Model::CancelLocalBash() {
  if (!local_bash_cancel) return false;
  // The handle and active id are cleared before the cancel, so a second call returns false and the
  // late result no longer matches as active.
  base::CancelFunc cancel = std::exchange(local_bash_cancel, nullptr);
  local_bash_active_run = 0;
  StopRunning();
  cancel();
  return true;
}

termui::Cmd Model::SubmitBash(const std::string& text) {
  // The snapshot has to be taken before the images, pastes and text are cleared below.
  history.Push(composer.Snapshot(text));
  (void)composer.DrainImages();
  composer.ClearPastes();
  composer.ResetBuffer();
  ExitBashMode();
  AnalyzeIntent(text);
  std::vector<termui::Cmd> cmds;
  cmds.push_back(StartRunning());
  cmds.push_back(StartLocalBashRun(text));
  return termui::Batch(std::move(cmds));
}

}  // namespace zedod::cli::tui::core
