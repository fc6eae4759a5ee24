// The basic blocks the content state places, finds and fills: user input,
// streamed assistant and reasoning text, system notes and errors, local
// shell commands, tool calls, and the two always-live kinds (the task list,
// which doubles as the running indicator, and running-status lines).
//
// They show their text plainly: outside text through Sanitize (control
// characters in caret form, no escape sequence of its own reaches the
// terminal), word-wrapped to the render width, in the shared styles. Each
// keeps its last rendering and renders again only when its content or the
// width changed; a committed block drops that cache.
//
// THREAD-SAFETY: UI thread only, like every block.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/conversation/message.h"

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

class UserInputMessage final : public Message {
 public:
  UserInputMessage(std::string text, std::vector<std::string> images = {})
      : text_(std::move(text)), images_(std::move(images)) {}
  bool IsComplete() const override { return true; }
  MessageKind Kind() const override { return MessageKind::kUser; }
  std::string Render(const RenderContext& ctx) override;
  void ReleaseRenderCache() override { cache_.Release(); }
  const std::string& Text() const { return text_; }
  const std::vector<std::string>& Images() const { return images_; }

 private:
  std::string text_;
  std::vector<std::string> images_;
  RenderCache cache_;
};

// Streamed text that is complete once sealed: the assistant's answer or its
// reasoning.
class StreamedText : public Message {
 public:
  explicit StreamedText(std::string text) : text_(std::move(text)) {}
  bool IsComplete() const override { return sealed_; }
  void Append(std::string_view text) {
    text_ += text;
    ++version_;
  }
  void Seal() { sealed_ = true; }
  bool Sealed() const { return sealed_; }
  const std::string& Text() const { return text_; }
  void ReleaseRenderCache() override { cache_.Release(); }

 protected:
  std::string text_;
  uint64_t version_ = 0;
  bool sealed_ = false;
  RenderCache cache_;
};

class AssistantMessage final : public StreamedText {
 public:
  using StreamedText::StreamedText;
  MessageKind Kind() const override { return MessageKind::kAssistant; }
  std::string Render(const RenderContext& ctx) override;
};

class ThinkingMessage final : public StreamedText {
 public:
  using StreamedText::StreamedText;
  MessageKind Kind() const override { return MessageKind::kThinking; }
  std::string Render(const RenderContext& ctx) override;
};

// A system note (or, with `error`, an error) shown as it is; always complete.
class SystemMessage final : public Message {
 public:
  explicit SystemMessage(std::string text, bool error = false)
      : text_(std::move(text)), error_(error) {}
  bool IsComplete() const override { return true; }
  MessageKind Kind() const override { return MessageKind::kSystem; }
  std::string Render(const RenderContext& ctx) override;
  void ReleaseRenderCache() override { cache_.Release(); }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool error_;
  RenderCache cache_;
};

// A local shell command typed with "!" and its streamed output.
class BashLocalMessage final : public Message {
 public:
  BashLocalMessage(std::string command, std::string output)
      : command_(std::move(command)), output_(std::move(output)) {}
  bool IsComplete() const override { return done_; }
  MessageKind Kind() const override { return MessageKind::kCommand; }
  std::string Render(const RenderContext& ctx) override;
  void ReleaseRenderCache() override { cache_.Release(); }
  void AppendOutput(std::string_view text) {
    output_ += text;
    ++version_;
  }
  void SetDone() {
    done_ = true;
    ++version_;
  }
  bool Done() const { return done_; }
  const std::string& Output() const { return output_; }

 private:
  std::string command_;
  std::string output_;
  bool done_ = false;
  uint64_t version_ = 0;
  RenderCache cache_;
};

struct TaskItem {
  std::string subject;
  std::string status;  // "pending", "in_progress", "completed", ...
};

// The task list and running indicator: the spinner and running label while
// a turn runs, the idle label otherwise, and the tasks.
class TaskListMessage final : public AlwaysLive {
 public:
  MessageKind Kind() const override { return MessageKind::kSystem; }
  std::string Render(const RenderContext& ctx) override;

  std::string running_label;
  std::string idle_label;
  std::chrono::steady_clock::time_point started_at{};  // zero when not running
  std::vector<TaskItem> tasks;
  int max_visible_tasks = 0;  // 0: no limit
  bool expanded = false;
  int spinner_frame = 0;
};

// A one-line running status ("Reloading plugins…") with the spinner.
class RunningStatusMessage final : public AlwaysLive {
 public:
  explicit RunningStatusMessage(std::string text) : text(std::move(text)) {}
  MessageKind Kind() const override { return MessageKind::kSystem; }
  std::string Render(const RenderContext& ctx) override;

  std::string text;
  int spinner_frame = 0;
};

// A tool call: its summary line, then its output.
std::shared_ptr<ToolMessage> NewToolMessage(std::string name, std::string tool_call_id);

// The spinner's glyphs, in order.
inline constexpr std::string_view kSpinnerFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                      "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace zedod::cli::tui::conversation
