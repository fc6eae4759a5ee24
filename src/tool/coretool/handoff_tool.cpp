/*
 * Takes a summary from the tool input, passes it to the agent's callback and repeats it in the
 * answer. Input is decoded and checked first, so the callback sees only a non-empty summary, and a
 * refused one comes back as an error result the model can read. The permission request is built
 * separately and leaves the summary out.
 */
#include "tool/coretool/handoff_tool.h"

#include "base/json.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"

namespace zedod::tool::coretool {
namespace {

const std::string& HandoffSchema() {
  // The js delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string. Each \n stays a JSON escape.
  static const std::string schema =
      R"js({"type":"object","required":["content"],"properties":{"content":{"type":"string",)js"
      R"js("description":"Context summary to preserve across context reset. Should include:\n)js"
      R"js(1. Primary Request and Intent\n2. Key Technical Concepts\n3. Files and Code Sections )js"
      R"js((with paths and why important)\n4. Errors and fixes\n5. Problem Solving\n6. Key User )js"
      R"js(Messages and Feedback\n7. Pending Tasks\n8. Current Work (precise, with file names)\n)js"
      R"js(9. Next Step (if applicable)"}}})js";
  return schema;
}

tool::ToolResult HandoffErrorBlock(std::string text) {
  tool::ToolResult result;
  result.content.emplace_back(message::ToolResultBlock{"", std::move(text), true});
  return result;
}

}  // namespace

tool::Definition HandoffTool::Definition() const {
  return tool::Definition{
      .name = std::string(kHandoffToolName),
      .description = prompt::Text(prompt::kToolSummarize),
      .input_schema = {HandoffSchema()},
      .supports_parallel = false,
  };
}

base::Result<tool::ToolResult> HandoffTool::Execute(const base::Context&, std::string_view input) {
  std::string content;
  auto value = DecodeInputObject(input);
  // Decoding and field errors end up in one status, so both are reported the same way.
  base::Status st = value ? base::json::RecordReader(*value).Str("content", content).Done()
                          : base::Status(base::Fail(value.error()));
  if (!st) return HandoffErrorBlock("Invalid input: " + st.error().What());
  if (content.empty()) return HandoffErrorBlock("Error: content is required");
  // The callback gets a view of a local string, so it must copy the text if it keeps it past this
  // call.
  on_handoff_(content);
  return tool::TextResult("Summary complete. Context refreshed.\n\n" + content);
}

base::Result<tool::PermissionRequest> HandoffTool::PermissionRequest(std::string_view input) const {
  auto request = tool::NewPassthroughPermissionRequest(kHandoffToolName, input);
  if (!request) return base::Fail(request.error());
  // The summary can be long, and the request carries only the remaining fields and a fixed
  // description.
  request->params.erase("content");
  request->description = "Use Summarize";
  return request;
}

}  // namespace zedod::tool::coretool
