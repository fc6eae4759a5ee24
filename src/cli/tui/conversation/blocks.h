// The basic blocks the content state places, finds and fills: user input,
// streamed assistant and reasoning text, system notes and errors, local
// shell commands, tool calls, and the two always-live kinds (the task list,
// which doubles as the running indicator, and running-status lines).
//
// Outside text (replies, reasoning, pasted prompts, command output, task
// subjects) goes through Sanitize when it enters a block, so control
// characters show in caret form and no escape sequence of its own reaches
// the terminal. Finished blocks keep their rendering; a committed block
// drops that cache.
//
// THREAD-SAFETY: UI thread only, like every block.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/conversation/message.h"
#include "cli/tui/conversation/safe_text.h"

namespace zedod::cli::tui::conversation {

// Rendering kept until the content version or the width changes.
class RenderCache {
 public:
  template <class F>
  const std::string& Get(int width, uint64_t version, F&& render) {
    if (!valid_ || width != width_ || version != version_) {
      text_ = render();
      width_ = width;
      version_ = version;
      valid_ = true;
    }
    return text_;
  }
  void Release() {
    std::string().swap(text_);
    valid_ = false;
  }

 private:
  std::string text_;
  int width_ = 0;
  uint64_t version_ = 0;
  bool valid_ = false;
};

// The prompt as typed: one full-width bar per line (URLs kept whole), then
// one "└ [Image #n: name]" line per attached image.
class UserInputMessage final : public Message {
 public:
  UserInputMessage(std::string text, std::vector<std::string> images = {});
  bool IsComplete() const override { return true; }
  MessageKind Kind() const override { return MessageKind::kUser; }
  std::string Render(const RenderContext& ctx) override;
  void ReleaseRenderCache() override { cache_.Release(); }
  // A typed prompt never grows.
  bool Append(std::string_view) { return false; }
  const std::string& Text() const { return text_; }
  const std::vector<std::string>& Images() const { return images_; }

 private:
  std::string text_;
  std::vector<std::string> images_;
  RenderCache cache_;
};

// Streamed text that is complete once sealed: the assistant's answer or its
// reasoning. Appended text is stored sanitised (see safe_text.h).
class StreamedText : public Message {
 public:
  explicit StreamedText(std::string_view text) : text_(text) {}
  bool IsComplete() const override { return sealed_; }
  // Always accepted, sealed or not.
  bool Append(std::string_view text) {
    text_.Append(text);
    ++version_;
    return true;
  }
  void Seal() {
    if (sealed_) return;
    text_.Flush();
    sealed_ = true;
    sealed_version_ = ++version_;
  }
  bool Sealed() const { return sealed_; }
  const std::string& Text() const { return text_.Str(); }
  void ReleaseRenderCache() override { cache_.Release(); }

 protected:
  // The content version a rendering is keyed by: text appended after
  // sealing does not change what is shown.
  uint64_t ShownVersion() const { return sealed_ ? sealed_version_ : version_; }

  SafeText text_;
  uint64_t version_ = 0;
  uint64_t sealed_version_ = 0;
  bool sealed_ = false;
  RenderCache cache_;
};

// The assistant's reply as Markdown: tables boxed to the width, URLs whole,
// code highlighted. Once sealed, the first rendering is kept for any width
// (the reply is printed into the scrollback once).
class AssistantMessage final : public StreamedText {
 public:
  using StreamedText::StreamedText;
  MessageKind Kind() const override { return MessageKind::kAssistant; }
  std::string Render(const RenderContext& ctx) override;
};

// The model's reasoning: a grey italic column behind "│ ", wrapped to the
// width less 8; cached per width once sealed.
class ThinkingMessage final : public StreamedText {
 public:
  using StreamedText::StreamedText;
  MessageKind Kind() const override { return MessageKind::kThinking; }
  std::string Render(const RenderContext& ctx) override;
};

// A program note rendered as Markdown, once per text. A live note stays in
// the live area and may be replaced (the retry notice); it is complete once
// no longer live. With `error`, the note draws as an error line instead.
class SystemMessage final : public Message {
 public:
  explicit SystemMessage(std::string text, bool error = false)
      : text_(std::move(text)), error_(error) {}
  bool IsComplete() const override { return !live_; }
  MessageKind Kind() const override { return MessageKind::kSystem; }
  std::string Render(const RenderContext& ctx) override;
  void ReleaseRenderCache() override { std::string().swap(rendered_); }
  void SetText(std::string text) {
    text_ = std::move(text);
    rendered_.clear();
  }
  void SetLive(bool live) {
    live_ = live;
    if (!live) rendered_.clear();
  }
  bool Live() const { return live_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool error_;
  bool live_ = false;
  std::string rendered_;
};

// An error line: "✗ " and the text in red, wrapped at the width.
class ErrorMessage final : public Message {
 public:
  explicit ErrorMessage(std::string text) : text_(std::move(text)) {}
  bool IsComplete() const override { return true; }
  MessageKind Kind() const override { return MessageKind::kSystem; }
  std::string Render(const RenderContext& ctx) override;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// An echoed slash command, drawn as the prompt bar.
class CommandMessage final : public Message {
 public:
  explicit CommandMessage(std::string command) : command_(std::move(command)) {}
  bool IsComplete() const override { return true; }
  MessageKind Kind() const override { return MessageKind::kCommand; }
  std::string Render(const RenderContext& ctx) override;
  const std::string& Command() const { return command_; }

 private:
  std::string command_;
};

// A local shell command typed with "!" and its streamed output: a bar per
// command line, then every output line cut to the width ("└ " before the
// first; while it runs, only the last kLiveOutputLines under a "└ … +N
// lines" line). Output is stored sanitised; the rendering is cached per width once
// done.
class BashLocalMessage final : public Message {
 public:
  // The output lines a running command's block draws (its last ones).
  static constexpr size_t kLiveOutputLines = 200;
  BashLocalMessage(std::string command, std::string_view output)
      : command_(std::move(command)), output_(output) {}
  bool IsComplete() const override { return done_; }
  MessageKind Kind() const override { return MessageKind::kCommand; }
  std::string Render(const RenderContext& ctx) override;
  void ReleaseRenderCache() override {
    std::string().swap(done_text_);
    done_width_ = -1;
    live_cache_.Release();
  }
  bool Append(std::string_view text) {
    output_.Append(text);
    ++version_;
    return true;
  }
  void AppendOutput(std::string_view text) { Append(text); }
  void SetDone() {
    output_.Flush();
    done_ = true;
    ++version_;
  }
  bool Done() const { return done_; }
  const std::string& Command() const { return command_; }
  const std::string& Output() const { return output_.Str(); }

 private:
  std::string Draw(int width) const;
  std::string command_;
  SafeText output_;
  bool done_ = false;
  uint64_t version_ = 0;
  std::string done_text_;
  int done_width_ = -1;
  RenderCache live_cache_;
};

struct TaskItem {
  std::string id;
  std::string subject;
  std::string status;       // "pending", "in_progress", "completed", ...
  std::string active_form;  // the subject as an ongoing action
  std::vector<std::string> blocked_by;
};

// Whether a task status is final: completed, failed, deleted, stopped or
// timed out.
bool IsTerminalTaskStatus(std::string_view status);

// The task list and running indicator: the running indicator while a turn
// runs (the idle line otherwise), a progress bar of completed tasks, a
// window of the tasks around the active one, and the expand hint.
class TaskListMessage final : public AlwaysLive {
 public:
  MessageKind Kind() const override { return MessageKind::kSystem; }
  std::string Render(const RenderContext& ctx) override;

  // Replaces the task's status and blockers (subject and active form only
  // when given), or appends a new task.
  void Upsert(std::string_view id, std::string_view status, std::string_view subject,
              std::string_view active_form, std::vector<std::string> blocked_by);
  void Remove(std::string_view id);
  bool AllTerminal() const;
  // Stamps the start time when no label was set before.
  void SetRunning(std::string label);
  void ClearRunning();
  void ToggleExpanded() { expanded = !expanded; }
  // The tasks shown: [first, end).
  std::pair<size_t, size_t> Window() const;

  std::string running_label;
  std::string idle_label;
  std::chrono::steady_clock::time_point started_at{};  // zero when not running
  std::vector<TaskItem> tasks;
  int max_visible_tasks = 0;  // 0: no limit
  bool expanded = false;
  int spinner_frame = 0;
};

// A one-line running status ("Reloading plugins…") with the running
// indicator, for operations outside a turn.
class RunningStatusMessage final : public AlwaysLive {
 public:
  explicit RunningStatusMessage(std::string text, std::chrono::steady_clock::time_point started_at =
                                                      std::chrono::steady_clock::now())
      : text(std::move(text)), started_at(started_at) {}
  MessageKind Kind() const override { return MessageKind::kSystem; }
  std::string Render(const RenderContext& ctx) override;

  std::string text;
  std::chrono::steady_clock::time_point started_at;
  int spinner_frame = 0;
};

// A tool call: its summary line, then its output.
std::shared_ptr<ToolMessage> NewToolMessage(std::string name, std::string tool_call_id);

// The spinner's glyphs, in order.
inline constexpr std::string_view kSpinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                      "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace zedod::cli::tui::conversation
