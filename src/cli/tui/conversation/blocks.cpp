#include "cli/tui/conversation/blocks.h"

#include <algorithm>

#include "cli/tui/conversation/helpers.h"
#include "cli/tui/conversation/styles.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {

namespace {

namespace termui = platform::termui;

// Outside text made safe, wrapped to what is left of `width` after `used`
// columns, each line styled on its own.
std::string StyledBody(std::string_view text, int width, int used, const termui::Style& style) {
  const std::string safe = termui::Sanitize(text);
  const int wrap = std::max(10, width - used);
  const std::string wrapped = width > 0 ? termui::WordWrap(safe, wrap) : safe;
  std::string out;
  std::vector<std::string_view> lines;
  termui::AppendLines(wrapped, lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += style.Render(lines[i]);
  }
  return out;
}

class BasicToolMessage final : public ToolMessage {
 public:
  BasicToolMessage(std::string name, std::string id) : name_(std::move(name)), id_(std::move(id)) {}
  bool IsComplete() const override { return done_; }
  std::string Render(const RenderContext& ctx) override {
    return cache_.Get(ctx.width, version_, [&] {
      std::string out =
          RenderDotLine(termui::Sanitize(FormatToolLine(done_ ? "●" : "○", name_, "", args_)));
      if (!output_.empty()) {
        auto [lines, hidden] = TruncateLines(output_, 5);
        std::string shown;
        for (const std::string& l : lines) shown += (shown.empty() ? "" : "\n") + l;
        if (hidden > 0) shown += "\n… +" + std::to_string(hidden) + " lines";
        out += '\n' +
               StyledBody(shown, ctx.width, 4,
                          is_error_ ? SharedStyles().error.PaddingLeft(4) : SharedStyles().output);
      }
      return out;
    });
  }
  void ReleaseRenderCache() override { cache_.Release(); }
  void AppendOutput(std::string_view text) override {
    output_ += text;
    streamed_ = true;
    ++version_;
  }
  void SetDone(std::string_view args_json, std::string_view output, bool is_error,
               const nlohmann::json& metadata) override {
    if (!args_json.empty()) args_ = args_json;
    if (!output.empty() && !streamed_) output_ = output;
    is_error_ = is_error;
    metadata_ = metadata;
    done_ = true;
    ++version_;
  }
  const std::string& ToolCallID() const override { return id_; }
  const std::string& ToolName() const override { return name_; }
  void UpdateArgs(std::string_view args_json) override {
    args_ = args_json;
    ++version_;
  }

 private:
  std::string name_;
  std::string id_;
  std::string args_;
  std::string output_;
  nlohmann::json metadata_;
  bool streamed_ = false;
  bool is_error_ = false;
  bool done_ = false;
  uint64_t version_ = 0;
  RenderCache cache_;
};

}  // namespace

std::string UserInputMessage::Render(const RenderContext& ctx) {
  return cache_.Get(ctx.width, 0, [&] {
    std::string out = StyledBody(text_, ctx.width, 3, SharedStyles().user_input);
    for (const std::string& img : images_) {
      out += '\n' + SharedStyles().attachment.Render("[Image: " + termui::Sanitize(img) + "]");
    }
    return out;
  });
}

std::string AssistantMessage::Render(const RenderContext& ctx) {
  return cache_.Get(ctx.width, version_, [&] {
    return text_.empty() ? std::string() : StyledBody(text_, ctx.width, 0, termui::Style());
  });
}

std::string ThinkingMessage::Render(const RenderContext& ctx) {
  return cache_.Get(ctx.width, version_, [&] {
    return text_.empty() ? std::string() : StyledBody(text_, ctx.width, 2, SharedStyles().thinking);
  });
}

std::string SystemMessage::Render(const RenderContext& ctx) {
  return cache_.Get(ctx.width, 0, [&] {
    return StyledBody(text_, ctx.width, 2, error_ ? SharedStyles().error : SharedStyles().indent);
  });
}

std::string BashLocalMessage::Render(const RenderContext& ctx) {
  return cache_.Get(ctx.width, version_, [&] {
    std::string out = StyledBody("! " + command_, ctx.width, 3, SharedStyles().local_command);
    if (!output_.empty()) out += '\n' + StyledBody(output_, ctx.width, 4, SharedStyles().output);
    return out;
  });
}

std::string TaskListMessage::Render(const RenderContext& ctx) {
  const Styles& st = SharedStyles();
  std::string out;
  if (!running_label.empty()) {
    out = "  " + st.spinner.Render(kSpinnerFrames[spinner_frame % 10]) + " " +
          st.hint.Render(termui::Sanitize(running_label));
  } else if (!idle_label.empty()) {
    out = "  " + st.hint.Render(termui::Sanitize(idle_label));
  }
  size_t limit = tasks.size();
  if (max_visible_tasks > 0) limit = std::min(limit, static_cast<size_t>(max_visible_tasks));
  for (size_t i = 0; i < limit; ++i) {
    const bool done = tasks[i].status == "completed";
    out += (out.empty() ? "" : "\n") +
           st.indent.Render((done ? st.task_done : st.task_text)
                                .Render(termui::Truncate(
                                    (done ? "✓ " : "◻ ") + termui::Sanitize(tasks[i].subject),
                                    std::max(10, ctx.width - 2))));
  }
  if (limit < tasks.size()) {
    out += "\n" + st.indent.Render(st.progress_empty.Render(
                      "… +" + std::to_string(tasks.size() - limit) + " more"));
  }
  return out;
}

std::string RunningStatusMessage::Render(const RenderContext& ctx) {
  const Styles& st = SharedStyles();
  return "  " + st.spinner.Render(kSpinnerFrames[spinner_frame % 10]) + " " +
         termui::Truncate(termui::Sanitize(text), std::max(10, ctx.width - 4));
}

std::shared_ptr<ToolMessage> NewToolMessage(std::string name, std::string tool_call_id) {
  return std::make_shared<BasicToolMessage>(std::move(name), std::move(tool_call_id));
}

}  // namespace zedod::cli::tui::conversation
