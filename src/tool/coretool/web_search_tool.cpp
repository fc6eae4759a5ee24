/*
 * Decodes the model's JSON into a query and two domain lists, passes them to the searcher and lays
 * the results out as text. Execute and the classifier input share one decoder, so both read a
 * given input the same way. Execute settles the input before it looks at the searcher, so a bad
 * query is an error even when no searcher is set; a null searcher then gives a normal result, not
 * an error.
 */
#include "tool/coretool/web_search_tool.h"

#include "base/text.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"

namespace zedod::tool::coretool {
namespace {

struct WebSearchInput {
  std::string query;
  env::SearchOptions options;
};

// Reading errors of the three fields come out at Done(), so the one check after the chain covers
// them. An empty query is not refused here; that is left to Execute.
base::Result<WebSearchInput> DecodeWebSearchInput(std::string_view input) {
  auto value = DecodeInputObject(input);
  if (!value) return base::Fail(value.error());
  WebSearchInput in;
  auto st = base::json::RecordReader(*value)
                .Str("query", in.query)
                .StrList("allowed_domains", in.options.allowed_domains)
                .StrList("blocked_domains", in.options.blocked_domains)
                .Done();
  if (!st) return base::Fail(st.error());
  return in;
}

// Built on the first call and then shared; C++ makes the initialisation of a local static safe
// when several threads arrive at once. The minimum length of 2 is only stated to the model:
// Execute itself refuses just the empty query.
const std::string& WebSearchSchema() {
  static const std::string schema =
      R"js({"$schema":")js" + std::string(kSchemaDraft) +
      R"js(","type":"object","required":["query"],"additionalProperties":false,"properties":{)js"
      R"js("query":{"type":"string","minLength":2,"description":"The search query to use"},)js"
      R"js("allowed_domains":{"type":"array","items":{"type":"string"},)js"
      R"js("description":"Only include search results from these domains"},)js"
      R"js("blocked_domains":{"type":"array","items":{"type":"string"},)js"
      R"js("description":"Never include search results from these domains"}}})js";
  return schema;
}

// The separator goes in before an item once there is text: "a.com" and "b.org" give "a.com,
// b.org", and a single item gets no comma.
std::string JoinDomains(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

tool::Definition WebSearchTool::Definition() const {
  return tool::Definition{
      .name = std::string(kWebSearchToolName),
      .description = prompt::Text(prompt::kToolWebSearch),
      .input_schema = {WebSearchSchema()},
      .supports_parallel = true,
  };
}

base::Result<tool::ToolResult> WebSearchTool::Execute(const base::Context& ctx,
                                                      std::string_view input) {
  auto in = DecodeWebSearchInput(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  if (in->query.empty()) return base::Fail(base::Error("query is required"));
  std::string text;
  if (searcher_ == nullptr) {
    text = "Web search for: " + in->query + "\n\n";
    const auto& allowed = in->options.allowed_domains;
    const auto& blocked = in->options.blocked_domains;
    if (!allowed.empty()) text += "Allowed domains: " + JoinDomains(allowed) + "\n";
    if (!blocked.empty()) text += "Blocked domains: " + JoinDomains(blocked) + "\n";
    text +=
        "\n\nNote: Web search requires integration with a search API (e.g., Google Custom "
        "Search, Bing, DuckDuckGo). Please configure the search API in your implementation.";
    return tool::TextResult(std::move(text));
  }
  auto results = searcher_->Search(ctx, in->query, in->options);
  if (!results) return base::Fail(base::Wrap(results.error(), "search failed"));
  text = "Search results for: " + in->query + "\n\n";
  int n = 0;
  for (const auto& r : *results) {
    // Numbers start at 1 because n is raised before it is written. The snippet's three spaces
    // match the width of "1. ", which keeps it inside its Markdown list item.
    text += fmt::format("{}. [{}]({})\n", ++n, r.title, r.url);
    if (!r.snippet.empty()) text += "   " + r.snippet + "\n";
    text += "\n";
  }
  if (results->empty()) text += "No results found.\n";
  return tool::TextResult(std::move(text));
}

// Unlike Execute, this passes a decoding error on without the "invalid input" prefix and accepts
// an empty query.
base::Result<base::json::Json> WebSearchTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeWebSearchInput(input);
  if (!in) return base::Fail(in.error());
  return base::json::Json(in->query);
}

}  // namespace zedod::tool::coretool
