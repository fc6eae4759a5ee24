// The list of the session's background shell tasks, shown on request:
//
//     Background tasks
//
//   • npm run dev
//     started 2m ago
//     ↳ listening on :3000
//
// At most 16 processes with up to 3 recent output lines each, then
// "  ... and N more running"; or one grey italic line when none run. Row
// texts are outside text and are sanitised when the block is built.
//
// THREAD-SAFETY: UI thread only, like every block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/conversation/message.h"

namespace zedod::cli::tui::conversation {

struct BackgroundProcessDetails {
  std::string command_display;             // its first non-blank line is shown
  std::string meta;                        // likewise
  std::vector<std::string> recent_chunks;  // oldest first
};

class BackgroundProcessesMessage final : public Message {
 public:
  BackgroundProcessesMessage(std::vector<BackgroundProcessDetails> processes,
                             std::string empty_text);
  bool IsComplete() const override { return true; }
  MessageKind Kind() const override { return MessageKind::kSystem; }
  std::string Render(const RenderContext& ctx) override;
  void ReleaseRenderCache() override {
    std::string().swap(rendered_);
    rendered_width_ = -1;
  }

 private:
  std::vector<BackgroundProcessDetails> processes_;
  std::string empty_text_;
  std::string rendered_;
  int rendered_width_ = -1;
};

// The first line of `text` that is not blank, trimmed; empty when none.
std::string FirstNonEmptyLine(std::string_view text);
// Up to three non-blank, trimmed lines from the chunks, in order.
std::vector<std::string> VisibleBackgroundProcessChunks(const std::vector<std::string>& chunks);

}  // namespace zedod::cli::tui::conversation
