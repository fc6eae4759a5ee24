// The contract of every on-screen conversation block, and the rendering of a
// list of blocks.
//
// The UI model creates blocks and feeds them as agent events and user
// actions arrive; the content state (core/state.h) orders them; the view
// prints a block into the terminal's scrollback once it and every block
// before it are complete, and redraws only the blocks that are still live.
// A block that is always live (the task list, running-status lines) is never
// printed and stays behind the plain blocks.
//
// THREAD-SAFETY: blocks, their caches and Render belong to the UI thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zedod::platform::termui {
class MarkdownRenderer;
}

namespace zedod::cli::tui::conversation {

// The category every block reports.
enum class MessageKind {
  kUser = 0,
  kAssistant = 1,
  kThinking = 2,
  kTool = 3,
  kSubAgent = 4,
  kSystem = 5,
  kCommand = 6,
};

// What a block renders for, passed by value.
struct RenderContext {
  int width = 0;  // terminal columns the block may use
  // The UI model's Markdown renderer; may be null.
  const platform::termui::MarkdownRenderer* md_renderer = nullptr;
};

class Message {
 public:
  virtual ~Message() = default;
  // True once the block will not change any more; from then on the view may
  // print it into the scrollback, after which it is never drawn again.
  virtual bool IsComplete() const = 0;
  virtual MessageKind Kind() const = 0;
  // The block's lines joined by single line feeds, with styling and no
  // trailing line feed; empty when the block takes no room. Called on every
  // frame while the block is live: caches may change, what it shows may not.
  virtual std::string Render(const RenderContext& ctx) = 0;
  // True for the always-live blocks; see AlwaysLive.
  virtual bool IsAlwaysLive() const { return false; }
  // Called once the block is in the scrollback: it is never rendered again,
  // so it may give back whatever it keeps only for rendering.
  virtual void ReleaseRenderCache() {}
};

using MessagePtr = std::shared_ptr<Message>;

// A block that is never printed into the scrollback, reports IsComplete
// false for its whole life and is kept after all plain blocks.
class AlwaysLive : public Message {
 public:
  bool IsComplete() const final { return false; }
  bool IsAlwaysLive() const final { return true; }
};

// A tool call block.
class ToolMessage : public Message {
 public:
  // Streamed output of the tool, appended.
  virtual void AppendOutput(std::string_view text) = 0;
  // Marks the call finished. Non-empty final arguments replace the shown
  // ones; a non-empty output becomes the block's output only when none was
  // streamed before.
  virtual void SetDone(std::string_view args_json, std::string_view output, bool is_error,
                       const nlohmann::json& metadata) = 0;
  virtual const std::string& ToolCallID() const = 0;
  virtual const std::string& ToolName() const = 0;
  // The next piece of the streamed argument text (JSON, incomplete until
  // its last piece).
  virtual void AppendArgs(std::string_view delta) = 0;
  MessageKind Kind() const final { return MessageKind::kTool; }
};

// The blocks rendered in order with the same context; empty renderings are
// skipped and the others joined by one blank line. No leading or trailing
// line feed.
std::string Render(const std::vector<MessagePtr>& blocks, const RenderContext& ctx);
// The same over blocks[from:].
std::string RenderFrom(const std::vector<MessagePtr>& blocks, size_t from,
                       const RenderContext& ctx);

}  // namespace zedod::cli::tui::conversation
