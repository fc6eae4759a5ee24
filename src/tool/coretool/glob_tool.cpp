/*
 * Turns the JSON input of a glob search into one page of file names, a fixed "nothing found" text
 * or an error. Execute decodes and checks the input, lets the file system match, drops the files
 * the read fence closes and only then cuts the page, so offsets count listed files alone.
 * PermissionRequest decodes with the same checks as Execute, while AutoClassifierInput takes the
 * looser Decode. Both describe the call without running the search.
 */
#include "tool/coretool/glob_tool.h"

#include <optional>

#include "base/json.h"
#include "base/path.h"
#include "base/shown_path.h"
#include "base/text.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"
#include "tool/coretool/search_paths.h"
#include "tool/read_fence.h"

namespace zedod::tool::coretool {
namespace {

namespace json = base::json;

struct GlobInput {
  std::string pattern;
  std::string path;
  int64_t offset = 0;
  std::optional<int64_t> head_limit;  // absent: the default page
};

base::Result<GlobInput> Decode(std::string_view input) {
  auto value = json::Parse(input);
  if (!value) return base::Fail(value.error());
  GlobInput in;
  // A JSON null counts as an input with no fields, so DecodeChecked answers it with "pattern is
  // required" and not with a decoding error.
  if (value->is_null()) return in;
  auto st = json::RecordReader(*value)
                .Str("pattern", in.pattern)
                .Str("path", in.path)
                .Int("offset", in.offset)
                .OptInt("head_limit", in.head_limit)
                .Done();
  if (!st) return base::Fail(st.error());
  return in;
}

base::Result<GlobInput> DecodeChecked(std::string_view input) {
  auto in = Decode(input);
  // Only decoding errors get the "invalid input" prefix; the missing pattern below is reported
  // bare.
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  if (in->pattern.empty()) return base::Fail(base::Error("pattern is required"));
  in->path = base::PathFromShown(in->path);  // a folder as a listing showed it
  return in;
}

std::string BuildGlobSchema() {
  json::Writer w;
  auto property = [&](std::string_view name, std::string_view type,
                      std::optional<int64_t> default_value, std::string_view description) {
    w.Key(name).BeginObject();
    w.Key("type").String(type);
    // A default of 0 is still written, since the test is whether a value was given, not whether it
    // is nonzero.
    if (default_value) w.Key("default").Int(*default_value);
    w.Key("description").String(description);
    w.EndObject();
  };
  w.BeginObject();
  w.Key("$schema").String(kSchemaDraft);
  w.Key("additionalProperties").Bool(false);
  w.Key("type").String("object");
  w.Key("required").BeginArray().String("pattern").EndArray();
  w.Key("properties").BeginObject();
  property("pattern", "string", std::nullopt, "The glob pattern to match files against");
  property("path", "string", std::nullopt,
           "The directory to search in. If not specified, the current working directory will be "
           "used. IMPORTANT: Omit this field to use the default directory. DO NOT enter "
           "\"undefined\" or \"null\" - simply omit it for the default behavior. Must be a valid "
           "directory path if provided.");
  property("offset", "number", 0,
           "Skip first N results before applying head_limit (pagination). Defaults to 0.");
  property("head_limit", "number", 100,
           "Limit output to first N entries, equivalent to \"| head -N\". Defaults to 100 when "
           "unspecified. Pass 0 for unlimited (use sparingly \u2014 large result sets waste "
           "context).");
  w.EndObject();
  w.EndObject();
  // Fixed texts only: the writer cannot fail here.
  return std::move(w).Finish().value_or("");
}

}  // namespace

const std::string& GlobInputSchema() {
  // Built on the first call. The language makes this initialisation safe across threads, and the
  // returned reference stays good for later calls.
  static const std::string schema = BuildGlobSchema();
  return schema;
}

std::shared_ptr<GlobTool> NewGlobTool(std::shared_ptr<env::FileSystem> fs, std::string cwd) {
  return std::make_shared<GlobTool>(std::move(fs), std::move(cwd));
}

tool::Definition GlobTool::Definition() const {
  return tool::Definition{
      .name = std::string(kGlobToolName),
      .description = prompt::Text(prompt::kToolGlob),
      .input_schema = {GlobInputSchema()},
      .supports_parallel = true,
  };
}

base::Result<tool::ToolResult> GlobTool::Execute(const base::Context& ctx, std::string_view input) {
  auto in = DecodeChecked(input);
  if (!in) return base::Fail(in.error());
  if (in->offset < 0) return base::Fail(base::Error("offset must be >= 0"));
  // The true asks for a folder: a path that names a plain file is refused here, before any
  // matching.
  if (auto st = ValidateSearchPath(*fs_, in->path, true); !st) return base::Fail(st.error());
  auto matches = fs_->Glob(in->pattern, in->path);
  if (!matches) return base::Fail(matches.error());
  // Relative matches are joined to the working folder first, so the fence judges a full path.
  // Filtering must come before paging, or closed files would use up places on the page and shift
  // the offsets.
  std::erase_if(*matches, [&](const std::string& m) {
    return tool::ReadFenced(ctx, base::path::IsAbs(m) ? m : base::path::Join(cwd_, m));
  });
  if (matches->empty()) return tool::TextResult("No files found");
  int64_t page_size = in->head_limit.value_or(kGlobDefaultPageSize);
  // A negative limit falls back to 100 like a missing one, but 0 goes on to Paginate, where it
  // means the whole list.
  if (page_size < 0) page_size = kGlobDefaultPageSize;
  const Page page = Paginate(matches->size(), in->offset, page_size);
  // Reached when the offset lies past the last match, such as offset 300 with 250 files.
  if (page.begin == page.end) return tool::TextResult("No files found");
  std::string text;
  for (size_t i = page.begin; i < page.end; ++i) {
    if (i > page.begin) text += '\n';
    text += ListedPath(cwd_, (*matches)[i]);
  }
  if (page.truncated) {
    text += '\n';
    // The end of this page is the next offset: offset 100 with a page of 100 gives the hint
    // offset=200.
    text += TruncationHint(page_size, static_cast<int64_t>(page.end));
  }
  return tool::TextResult(std::move(text));
}

base::Result<tool::PermissionRequest> GlobTool::PermissionRequest(std::string_view input) const {
  auto in = DecodeChecked(input);
  if (!in) return base::Fail(in.error());
  tool::Params params{{"pattern", in->pattern}};
  // Trimming serves only this test. A path " src " is passed on with its spaces, while "  " leaves
  // both keys out.
  if (!base::TrimSpace(in->path).empty()) {
    params["path"] = in->path;
    params["file_path"] = in->path;
  }
  // The description is built from params, so this must come before params is moved into the
  // result.
  std::string description = tool::BuildPermissionDescription(kGlobToolName, params);
  return tool::PermissionRequest{.tool_name = std::string(kGlobToolName),
                                 .description = std::move(description),
                                 .params = std::move(params)};
}

base::Result<base::json::Json> GlobTool::AutoClassifierInput(std::string_view input) const {
  // Neither the pattern check nor the change from shown form to real path happens here: a missing
  // pattern gives an empty text, and the path appears as it was sent.
  auto in = Decode(input);
  if (!in) return base::Fail(in.error());
  if (base::TrimSpace(in->path).empty()) return base::json::Json(in->pattern);
  return base::json::Json(in->pattern + " in " + in->path);
}

}  // namespace zedod::tool::coretool
