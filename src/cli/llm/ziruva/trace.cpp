// Trace capture of the Messages layout.
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "cli/llm/middleware/trace_capture.h"
#include "cli/llm/ziruva/json_members.h"
#include "cli/llm/ziruva/ziruva.h"

namespace zedod::cli::llm::ziruva {
namespace {

// One system block's trace text ("" for an empty text), or nullopt when the
// value is not a block (an object whose "text" is a string or null).
std::optional<std::string> BlockText(std::string_view raw) {
  // A null element counts as a block with no text rather than a malformed one, so [null,
  // {"text":"a"}] still yields "a".
  if (base::TrimSpace(raw) == "null") return std::string();
  auto members = base::json::ObjectMembers(raw);
  if (!members) return std::nullopt;
  std::string text;
  if (const std::string_view* t = FindMember(*members, "text")) {
    auto value = base::json::Parse(*t);
    // A missing "text" member leaves the text empty, while a number, array or object there makes
    // the whole value a non-block.
    if (!value || !(value->is_string() || value->is_null())) return std::nullopt;
    if (value->is_string()) text = value->get<std::string>();
  }
  // An empty text returns before the cache marker is looked at, so a marker never appears without
  // text in front of it.
  if (text.empty()) return text;
  const std::string_view* cache = FindMember(*members, "cache_control");
  if (cache == nullptr || base::TrimSpace(*cache) == "null") return text;
  return text + "\n[cache_control: " + std::string(*cache) + "]";
}

}  // namespace

// Tries three shapes in turn: array of blocks, single block, plain string. A shape that yields no
// text falls through to the next, and the last resort is "".
std::string ExtractSystemInstructions(std::string_view raw) {
  if (auto elements = base::json::ArrayElements(raw)) {
    std::vector<std::string> pieces;
    bool ok = true;
    for (std::string_view element : *elements) {
      auto text = BlockText(element);
      if (!text) {
        // One malformed element discards the pieces gathered so far, so the trace never shows part
        // of an array as if it were the whole.
        ok = false;
        break;
      }
      if (!text->empty()) pieces.push_back(std::move(*text));
    }
    if (ok && !pieces.empty()) {
      std::string out;
      for (const std::string& p : pieces) {
        if (!out.empty()) out += "\n\n";
        out += p;
      }
      return out;
    }
  }
  if (base::json::ObjectMembers(raw)) {
    if (auto text = BlockText(raw); text && !text->empty()) return *text;
  }
  if (auto value = base::json::Parse(raw); value && value->is_string()) {
    std::string s = value->get<std::string>();
    // Trimming only decides whether the string is blank; the text itself is returned with its
    // whitespace intact.
    if (!base::TrimSpace(s).empty()) return s;
  }
  return "";
}

void CaptureZiruvaRequest(const base::Context& ctx, std::string_view body) {
  // Built on the first call and shared by later ones; initialisation of a function-local static is
  // thread-safe.
  static const middleware::RequestCapture kSpec{
      .messages_key = "messages",
      .system_key = "system",
      .messages_previewer = middleware::TruncateMessageBlocks,
      .system_extractor = ExtractSystemInstructions,
      .tool_summarizer = middleware::ToolSummaryByName()};
  middleware::CaptureRequest(ctx, body, kSpec);
}

void CaptureZiruvaResponse(const base::Context& ctx, std::string_view body) {
  static const middleware::ResponsePreviewer kPreviewer =
      middleware::PreviewByContentField("content");
  middleware::CaptureResponse(ctx, body, kPreviewer);
}

}  // namespace zedod::cli::llm::ziruva
