/*
 * Joins the renderings of a block list, passing over null entries as well as empty texts.
 */
#include "cli/tui/conversation/message.h"

namespace zedod::cli::tui::conversation {

std::string RenderFrom(const std::vector<MessagePtr>& blocks, size_t from,
                       const RenderContext& ctx) {
  std::string out;
  for (size_t i = from; i < blocks.size(); ++i) {
    if (!blocks[i]) continue;
    const std::string text = blocks[i]->Render(ctx);
    if (text.empty()) continue;
    // Testing the output, not the index, avoids a leading separator when the first blocks are
    // empty.
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

std::string Render(const std::vector<MessagePtr>& blocks, const RenderContext& ctx) {
  return RenderFrom(blocks, 0, ctx);
}

}  // namespace zedod::cli::tui::conversation
