/*
 * Draws a tool call in the conversation as a call line plus a short body. NewToolMessage picks a
 * kind from the name, and the kind decides which argument the call line shows and whether the body
 * comes from the output, the metadata or the arguments. Arguments and output can arrive in pieces
 * with Render called in between; SetDone then settles the state and trims the stored output to
 * what the kind can show. OutputHead keeps only the first lines but counts all of them, so a body
 * can tell how many were left out. Caches are filled only once the call is done.
 */
#include "cli/tui/conversation/tool_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/json_bom.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/helpers.h"
#include "cli/tui/conversation/streamed_args.h"
#include "cli/tui/conversation/styles.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {

namespace {

namespace termui = platform::termui;

// ShownLines and Render must agree on these limits. SetDone throws away the lines beyond
// ShownLines, so a larger limit in Render alone would find too few lines in the head and still
// count them as shown.
constexpr int kDefaultOutputLines = 4;
constexpr int kTaskOutputLines = 40;

// Each tab becomes exactly four blanks whatever its column; no tab stops are computed.
std::string ReplaceTabs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

// Reads a count from metadata of any shape: a value that is no object, a missing key, a non-number
// or a non-finite number gives 0. Fractions are cut toward zero, so 2.9 gives 2.
int JsonCount(const nlohmann::json& metadata, const char* key) {
  if (!metadata.is_object()) return 0;
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return 0;
  // The clamp keeps the value within the range of int, because casting a double outside it is
  // undefined behaviour; 1e12 becomes 2000000000.
  return static_cast<int>(std::clamp(std::trunc(v), -2e9, 2e9));
}

// `text` without its "<system-reminder>" spans, trimmed at the end.
std::string WithoutSystemReminders(std::string_view text) {
  static constexpr std::string_view kOpen = "<system-reminder>";
  static constexpr std::string_view kClose = "</system-reminder>";
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t open = text.find(kOpen, at);
    if (open == std::string_view::npos) break;
    // An opening tag is paired with the first closing tag after it. One that is never closed ends
    // the loop, and the text from there on is kept, tag included.
    const size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    at = close + kClose.size();
  }
  out.append(text.substr(at));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// What a block keeps of a tool's output: the first kKeptLines lines (each
// cut to kKeptLineBytes bytes) and the counts its body shows, so a block
// holds a few kilobytes however much the tool printed. The model gets the
// whole result from the agent, never from here.
class OutputHead {
 public:
  static constexpr size_t kKeptLines = kTaskOutputLines;
  // Wider than any body line's bytes: a line is cut to at most 200 cells.
  static constexpr size_t kKeptLineBytes = 4096;

  // Takes the output in pieces cut anywhere, so the state of the current line lives in fields: a
  // line may begin in one call and end in another. The counters cover the whole output, while
  // head_ stops growing once limit_ line feeds are kept.
  void Append(std::string_view text) {
    bytes_ += text.size();
    for (;;) {
      const size_t nl = text.find('\n');
      std::string_view piece = text.substr(0, nl);
      // Anything but a line feed ends the run of trailing breaks. An empty piece is only the gap
      // next to a line feed or an edge of the text, so it leaves the run alone.
      if (!piece.empty()) trailing_breaks_ = 0;
      if (kept_breaks_ < limit_ && line_bytes_ < kKeptLineBytes) {
        if (piece.size() > kKeptLineBytes - line_bytes_) {
          // With 3-byte characters and an empty line, take starts at 4096, which falls inside the
          // 1366th character; it steps back to 4095, the end of 1365 whole ones.
          size_t take = kKeptLineBytes - line_bytes_;
          // Cut before a character's continuation bytes, not inside it.
          while (take > 0 && (static_cast<unsigned char>(piece[take]) & 0xC0) == 0x80) --take;
          piece = piece.substr(0, take);
          // The line is marked full even if fewer bytes were taken, so that a later piece of the
          // same line is not joined on after the gap.
          line_bytes_ = kKeptLineBytes;
        } else {
          line_bytes_ += piece.size();
        }
        head_.append(piece);
      }
      if (nl == std::string_view::npos) return;
      ++breaks_;
      ++trailing_breaks_;
      if (kept_breaks_ < limit_) {
        head_ += '\n';
        ++kept_breaks_;
        line_bytes_ = 0;
      }
      text.remove_prefix(nl + 1);
    }
  }

  bool empty() const { return bytes_ == 0; }

  // The lines of the output without its trailing line feeds (an output of
  // line feeds alone is one empty line), as TruncateLines counts them.
  int64_t Lines() const {
    // Equal counts mean that the output holds nothing but line feeds. Otherwise "a\n\n\nb\n\n" has
    // 5 breaks, 2 of them trailing, which gives 3 + 1 = 4 lines.
    if (trailing_breaks_ == bytes_) return 1;
    return static_cast<int64_t>(breaks_ - trailing_breaks_) + 1;
  }
  // The line feeds, and one more when the output does not end with one.
  int64_t RawLines() const {
    // Blank lines at the end count here, unlike in Lines(): "a\n\n" gives 2 instead of 1. "a\nb"
    // and "a\nb\n" both give 2.
    return static_cast<int64_t>(breaks_ + (trailing_breaks_ > 0 ? 0 : 1));
  }

  // The first `max` (at most kKeptLines) of Lines(), and how many of them
  // are left out.
  std::pair<std::vector<std::string>, int64_t> First(int max) const {
    // The total comes from the counters and not from head_, so the number left out is right
    // although those lines are gone: 10000 lines with max 4 give 4 lines and 9996.
    const int64_t total = Lines();
    const int64_t shown = std::min<int64_t>(std::max(max, 0), total);
    std::vector<std::string> lines;
    size_t start = 0;
    while (static_cast<int64_t>(lines.size()) < shown) {
      const size_t nl = head_.find('\n', start);
      lines.emplace_back(
          head_.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return {std::move(lines), total - shown};
  }

  // Keeps at most the first `lines` lines, now and from later output.
  void KeepFirst(size_t lines) {
    // The limit can only go down, because lines already dropped cannot be brought back.
    limit_ = std::min(limit_, lines);
    if (limit_ == 0) {
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(head_);
      return;
    }
    size_t pos = 0;
    size_t nl = std::string::npos;
    // Afterwards nl is the line feed that ends the last allowed line, or npos if the head holds
    // fewer. In that case the last line may still grow, so the head stays open for later output.
    for (size_t i = 0; i < limit_; ++i) {
      nl = head_.find('\n', pos);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    if (nl != std::string::npos) {
      head_.resize(nl);  // the last kept line is whole: nothing more is kept
      kept_breaks_ = limit_;
    }
    head_.shrink_to_fit();
  }

 private:
  std::string head_;              // the kept lines, each ended by a line feed but the last
  size_t limit_ = kKeptLines;     // the lines kept at most
  size_t kept_breaks_ = 0;        // line feeds kept in head_ (or limit_ once it is full)
  size_t line_bytes_ = 0;         // bytes kept of head_'s last line
  uint64_t bytes_ = 0;            // bytes of the whole output
  uint64_t breaks_ = 0;           // line feeds in the whole output
  uint64_t trailing_breaks_ = 0;  // line feeds at its end
};

// The shared state and drawing of every tool call block.
class ToolBlock final : public ToolMessage {
 public:
  ToolBlock(ToolBlockKind kind, std::string name, std::string id)
      : kind_(kind), name_(std::move(name)), id_(std::move(id)) {}

  bool IsComplete() const override { return done_; }
  std::string Render(const RenderContext& ctx) override;
  void ReleaseRenderCache() override {
    // Only the body is dropped. The call line and the counts stay, and the next Render builds the
    // body again from output_.
    std::string().swap(cached_output_);
    output_cached_ = false;
  }
  void AppendOutput(std::string_view text) override { output_.Append(text); }
  void SetDone(std::string_view args_json, std::string_view output, bool is_error,
               const nlohmann::json& metadata) override {
    // An empty args_json means that the streamed arguments stand.
    if (!args_json.empty() && args_json != args_.Text()) args_.Assign(args_json);
    done_ = true;
    // Must follow the final arguments and precede KeepFirst below, because ShownLines reads this
    // flag to choose between 40 lines and none for a Read.
    task_output_read_ = kind_ == ToolBlockKind::kRead && IsTaskOutputReadPath(args_.Text());
    is_error_ = is_error;
    metadata_ = metadata;
    // Streamed output wins over the result. If nothing was streamed and an earlier SetDone brought
    // no output, a later one can still supply it.
    if (!output.empty() && output_.empty()) {
      // The plan tool's answer carries a note for the model alone.
      if (name_ == "ExitPlanMode") {
        output_.Append(WithoutSystemReminders(output));
      } else {
        output_.Append(output);
      }
    }
    output_.KeepFirst(ShownLines());
  }
  const std::string& ToolCallID() const override { return id_; }
  const std::string& ToolName() const override { return name_; }
  void AppendArgs(std::string_view delta) override { args_.Append(delta); }

 private:
  std::string CallLine(std::string_view arg_key);
  std::string QuestionLine();
  std::string WeChatLine();
  // How many lines of output the finished block's body may show.
  size_t ShownLines() const;
  std::string OutputBody(int limit, int width);
  std::string ReadBody(int width);
  std::string EditBody() const;
  std::string WeChatBody(int width);

  ToolBlockKind kind_;
  std::string name_;
  std::string id_;
  StreamedArgs args_;
  OutputHead output_;
  bool done_ = false;
  bool task_output_read_ = false;  // a finished Read of a task's output file
  bool is_error_ = false;
  nlohmann::json metadata_;
  std::string cached_call_line_;
  std::string cached_output_;
  bool output_cached_ = false;
  int cached_output_width_ = 0;
  int64_t line_count_ = 0;
  int question_count_ = 0;
  bool count_cached_ = false;
};

std::string ToolBlock::CallLine(std::string_view arg_key) {
  // Caching waits for done_, since until then the arguments can grow and the marker is still
  // hollow.
  if (done_ && !cached_call_line_.empty()) return cached_call_line_;
  std::string value = arg_key.empty() ? std::string() : args_.Arg(arg_key);
  // All arguments are fetched only when the named one is absent or empty, as for the fallback
  // kind, which passes no key.
  const std::string all = value.empty() ? args_.AllArgs() : std::string();
  std::string line = ToolLine(done_ ? "●" : "○", name_, arg_key, std::move(value), all);
  if (done_) cached_call_line_ = line;
  return line;
}

std::string ToolBlock::QuestionLine() {
  int count = question_count_;
  // A count of 0 is a valid result, so a separate flag tells whether it has been cached.
  if (!count_cached_) {
    count = args_.Questions();
    if (done_) {
      question_count_ = count;
      count_cached_ = true;
    }
  }
  std::string line = std::string(done_ ? "●" : "○") + " " + termui::Sanitize(name_);
  if (count >= 1) {
    line += " (" + std::to_string(count) + (count == 1 ? " question)" : " questions)");
  }
  return line;
}

std::string ToolBlock::WeChatLine() {
  if (done_ && !cached_call_line_.empty()) return cached_call_line_;
  std::string line = std::string(done_ ? "●" : "○") + " WeChatReply";
  const std::string user = CutArg(args_.Arg("user_id"));
  if (!user.empty()) line += "(" + user + ")";
  if (done_) cached_call_line_ = line;
  return line;
}

// A limit of 0 means that the output's text is not drawn for this kind. Its counters go on
// working, which is how an ordinary Read can still report its number of lines.
size_t ToolBlock::ShownLines() const {
  switch (kind_) {
    case ToolBlockKind::kRead:
      return task_output_read_ ? kTaskOutputLines : 0;
    case ToolBlockKind::kEdit:
    case ToolBlockKind::kWeixinReply:
      return 0;
    default:
      return kDefaultOutputLines;
  }
}

std::string ToolBlock::OutputBody(int limit, int width) {
  // The cache is keyed on the width alone and not on limit, which works because each kind asks for
  // one fixed limit.
  if (output_cached_ && width == cached_output_width_) return cached_output_;
  if (output_.empty()) return {};
  const int line_width = OutputLineWidth(width);
  auto [lines, hidden] = output_.First(limit);
  const termui::Style& style = SharedStyles().output;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (kind_ == ToolBlockKind::kGlob || kind_ == ToolBlockKind::kGrep) line = RelPathLine(line);
    // The cut comes last so that it measures the text as drawn: tabs and control characters have
    // already taken their wider form.
    line = textwidth::Truncate(termui::Sanitize(ReplaceTabs(line)), line_width);
    out += style.Render((i == 0 ? "└ " : "  ") + line) + "\n";
  }
  if (hidden > 0) out += style.Render("  … +" + std::to_string(hidden) + " lines") + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (done_) {
    cached_output_ = out;
    output_cached_ = true;
    cached_output_width_ = width;
  }
  return out;
}

std::string ToolBlock::ReadBody(int width) {
  // A Read shows no body while it runs, since task_output_read_, which picks between its two
  // forms, is set only by SetDone.
  if (!done_ || output_.empty()) return {};
  if (task_output_read_) {
    std::string body = OutputBody(kTaskOutputLines, width);
    if (!body.empty()) return body;
  }
  // Here 0 stands for not yet counted; RawLines() is at least 1 for output that is not empty.
  if (line_count_ == 0) line_count_ = output_.RawLines();
  return SharedStyles().output.Render("└ " + std::to_string(line_count_) + " lines");
}

std::string ToolBlock::EditBody() const {
  if (!done_ || metadata_.is_null()) return {};
  const int adds = JsonCount(metadata_, "additions");
  const int dels = JsonCount(metadata_, "deletions");
  // One count above zero is enough, so 3 and 0 give "+3/-0 lines".
  if (adds <= 0 && dels <= 0) return {};
  return SharedStyles().output.Render("└ +" + std::to_string(adds) + "/-" + std::to_string(dels) +
                                      " lines");
}

// Draws from the arguments and not from the output, so the text can appear while they are still
// streaming in. Nothing is cached here; the lines are cut anew for each width.
std::string ToolBlock::WeChatBody(int width) {
  const std::string text = CutArg(args_.Arg("text"));
  if (text.empty()) return {};
  const int line_width = OutputLineWidth(width);
  std::string out;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view piece = std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!first) out += '\n';
    out += SharedStyles().output.Render((first ? "└ " : "  ") +
                                        textwidth::Truncate(piece, line_width));
    first = false;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string ToolBlock::Render(const RenderContext& ctx) {
  std::string call;
  std::string body;
  // Each kind needs its own case: one left out would leave both strings empty and draw a block
  // without its call line.
  switch (kind_) {
    case ToolBlockKind::kRead:
      call = CallLine("file_path");
      body = ReadBody(ctx.width);
      break;
    case ToolBlockKind::kWrite:
      call = CallLine("file_path");
      body = OutputBody(kDefaultOutputLines, ctx.width);
      break;
    case ToolBlockKind::kEdit:
      call = CallLine("file_path");
      body = EditBody();
      break;
    case ToolBlockKind::kGlob:
    case ToolBlockKind::kGrep:
      call = CallLine("pattern");
      body = OutputBody(kDefaultOutputLines, ctx.width);
      break;
    case ToolBlockKind::kBash:
      call = CallLine("command");
      body = OutputBody(kDefaultOutputLines, ctx.width);
      break;
    case ToolBlockKind::kAskUserQuestion:
      call = QuestionLine();
      body = OutputBody(kDefaultOutputLines, ctx.width);
      break;
    case ToolBlockKind::kWeixinReply:
      call = WeChatLine();
      body = WeChatBody(ctx.width);
      break;
    case ToolBlockKind::kFallback:
      call = CallLine("");
      body = OutputBody(kDefaultOutputLines, ctx.width);
      break;
  }
  std::string out = RenderDotLine(call, done_ && is_error_);
  if (!body.empty()) out += "\n" + body;
  return out;
}

}  // namespace

ToolBlockKind ToolBlockKindFor(std::string_view name) {
  if (name == "Read") return ToolBlockKind::kRead;
  if (name == "Write") return ToolBlockKind::kWrite;
  if (name == "Edit") return ToolBlockKind::kEdit;
  if (name == "Glob") return ToolBlockKind::kGlob;
  if (name == "Grep") return ToolBlockKind::kGrep;
  if (name == "Bash") return ToolBlockKind::kBash;
  if (name == "AskUserQuestion") return ToolBlockKind::kAskUserQuestion;
  if (name == "weixin_reply") return ToolBlockKind::kWeixinReply;
  return ToolBlockKind::kFallback;
}

int OutputLineWidth(int width) {
  // Testing width > 8 first also keeps width - 8 from overflowing for extremely negative widths.
  // Width 9 gives 1 and 207 gives 199.
  if (width > 8 && width - 8 < 200) return width - 8;
  return 200;
}

int CountQuestions(std::string_view args_json) {
  if (args_json.empty()) return 0;
  const auto parsed = base::json::ParseOrDiscarded(args_json);
  if (!parsed.is_discarded() && parsed.is_object()) return ObjectQuestions(parsed);
  // Incomplete JSON, or JSON that is no object, is scanned as raw text. The searched text includes
  // both quotes, so the key "questions" does not match: {"questions":[{"question":"a" counts 1.
  int n = 0;
  for (size_t at = args_json.find("\"question\""); at != std::string_view::npos;
       at = args_json.find("\"question\"", at + 1)) {
    ++n;
  }
  return n;
}

bool IsTaskOutputReadPath(std::string_view args_json) {
  const auto parsed = base::json::ParseOrDiscarded(args_json);
  // Arguments cut off in mid-stream do not parse and give false, so the answer is only final once
  // they are complete.
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  auto it = parsed.find("file_path");
  if (it == parsed.end() || !it->is_string()) return false;
  std::string path = it->get<std::string>();
  // Windows paths then split into segments the same way as others.
  std::replace(path.begin(), path.end(), '\\', '/');
  if (!path.ends_with(".out")) return false;
  // The segments are views into path, which must not change from here on.
  std::vector<std::string_view> segs;
  std::string_view rest = path;
  for (;;) {
    const size_t slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Whole neighbouring segments are compared: "/home/u/.zedod/tasks/s1/t9.out" matches, while
  // "/.zedod/tasks.out" holds the segment "tasks.out" and does not.
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    if (segs[i] == ".zedod" && segs[i + 1] == "tasks") return true;
  }
  return false;
}

std::shared_ptr<ToolMessage> NewToolMessage(std::string name, std::string tool_call_id) {
  // The kind must be taken before the next statement moves name into the block.
  const ToolBlockKind kind = ToolBlockKindFor(name);
  return std::make_shared<ToolBlock>(kind, std::move(name), std::move(tool_call_id));
}

}  // namespace zedod::cli::tui::conversation
