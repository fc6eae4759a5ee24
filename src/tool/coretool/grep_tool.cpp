/*
 * Turns the JSON input of a content search into options for the file system's Grep and its matches
 * into one page of text. The input is read leniently: fields are fetched one by one, and a wrong
 * type mostly falls back to a default where a strict decoder would refuse it. Execute checks
 * pattern, path and offset, searches, drops the files the read fence closes, and hands the rest to
 * FormatGrepOutput, which groups by file or lists single matches. PermissionRequest and
 * AutoClassifierInput describe the same input without searching.
 */
#include "tool/coretool/grep_tool.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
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
using Json = json::Json;

// Gives null for a missing key and for a value that is no object, so callers need one test. The
// pointer leads into the object, which must outlive it.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type reads as empty, so a pattern of 7 ends as "pattern is required" and not
// as a decoding error.
std::string ToString(const Json* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Integers as they are, numbers truncated toward zero (saturating), decimal
// strings parsed; anything else 0.
int64_t ToInt(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    return static_cast<int64_t>(
        std::min<uint64_t>(v->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  if (v->is_number_float()) {
    // Truncation drops the fraction on both sides of zero: 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(v->get<double>());
    // NaN has to go first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(d)) return 0;
    // The bound lies slightly under the largest int64_t, about 9.223e18, so whatever passes it
    // fits the cast. A value such as 1e19 becomes the maximum.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    // from_chars takes a minus sign but no plus, so "+5" would otherwise read as 0.
    if (s.starts_with("+")) s.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole string must be a number: "10" gives 10, while "10x", "1.5" and " 10" give 0.
    // Digits too large for int64_t also give 0 here; unlike floating-point values they do not
    // saturate.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
    return n;
  }
  return 0;
}

bool ToBool(const Json* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  // A number has no string form here, so a plain 1 is false while the string "1" is true.
  const std::string s = ToString(v);
  return s == "true" || s == "1";
}

// Line numbers stay on unless turned off by false, "false" or "0".
bool ShowLineNumbers(const Json* v) {
  if (v == nullptr) return true;
  if (v->is_boolean()) return v->get<bool>();
  // The mirror image of ToBool: whatever is not clearly off counts as on, so even a numeric 0
  // keeps the line numbers.
  const std::string s = ToString(v);
  return s != "false" && s != "0";
}

// Narrows for the int fields of the search options. 3000000000 becomes 2147483647, where a bare
// cast could turn it negative.
int ClampInt(int64_t n) {
  return static_cast<int>(
      std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The input as a generic object; an empty input is an empty object.
base::Result<Json> DecodeObject(std::string_view input) {
  // Empty text is not valid JSON. Treating it as an empty object lets the caller answer with the
  // clearer "pattern is required".
  if (input.empty()) return Json::object();
  auto value = json::Parse(input);
  if (!value) return base::Fail(value.error());
  if (value->is_null()) return Json::object();
  if (!value->is_object()) {
    return base::Fail(base::Error("json: cannot unmarshal " + std::string(value->type_name()) +
                                  " into an object"));
  }
  return value;
}

// The pattern of a decoded input, or "pattern is required".
base::Result<std::string> Pattern(const Json& in) {
  std::string pattern = ToString(Member(in, "pattern"));
  if (pattern.empty()) return base::Fail(base::Error("pattern is required"));
  return pattern;
}

std::string BuildGrepSchema() {
  json::Writer w;
  // Leaves the object open so that an enum or a default can be added before the description.
  // Whoever calls it must close it with EndObject; property does so itself.
  auto open = [&](std::string_view name, std::string_view type) {
    w.Key(name).BeginObject();
    w.Key("type").String(type);
  };
  auto property = [&](std::string_view name, std::string_view type, std::string_view description) {
    open(name, type);
    w.Key("description").String(description);
    w.EndObject();
  };
  w.BeginObject();
  w.Key("$schema").String(kSchemaDraft);
  w.Key("type").String("object");
  w.Key("required").BeginArray().String("pattern").EndArray();
  w.Key("additionalProperties").Bool(false);
  w.Key("properties").BeginObject();
  property("pattern", "string", "The regular expression pattern to search for in file contents");
  property("path", "string",
           "File or directory to search in (rg PATH). Defaults to current working directory.");
  property("glob", "string",
           "Glob pattern to filter files (e.g. \"*.js\", \"*.{ts,tsx}\") - maps to rg --glob");
  open("output_mode", "string");
  w.Key("enum").BeginArray().String("content").String("files_with_matches").String("count");
  w.EndArray();
  w.Key("default").String("files_with_matches");
  w.Key("description")
      .String(
          "Output mode: \"content\" shows matching lines (supports -A/-B/-C context, -n line "
          "numbers, head_limit), \"files_with_matches\" shows file paths (supports head_limit), "
          "\"count\" shows match counts (supports head_limit). Defaults to "
          "\"files_with_matches\".");
  w.EndObject();
  property("-B", "number",
           "Number of lines to show before each match (rg -B). Requires output_mode: "
           "\"content\", ignored otherwise.");
  property("-A", "number",
           "Number of lines to show after each match (rg -A). Requires output_mode: "
           "\"content\", ignored otherwise.");
  property("-C", "number", "Alias for context.");
  property("context", "number",
           "Number of lines to show before and after each match (rg -C). Requires output_mode: "
           "\"content\", ignored otherwise.");
  open("-n", "boolean");
  w.Key("default").Bool(true);
  w.Key("description")
      .String(
          "Show line numbers in output (rg -n). Requires output_mode: \"content\", ignored "
          "otherwise. Defaults to true.");
  w.EndObject();
  property("-i", "boolean", "Case insensitive search (rg -i)");
  property("type", "string",
           "File type to search (rg --type). Common types: js, py, rust, go, java, etc. More "
           "efficient than include for standard file types.");
  open("head_limit", "number");
  // A plain number here, while Execute falls back to kGrepDefaultPageSize. The two must agree, or
  // the schema would promise another page size than the one used.
  w.Key("default").Int(250);
  w.Key("description")
      .String(
          "Limit output to first N lines/entries, equivalent to \"| head -N\". Works across all "
          "output modes: content (limits output lines), files_with_matches (limits file paths), "
          "count (limits count entries). Defaults to 250 when unspecified. Pass 0 for unlimited "
          "(use sparingly \u2014 large result sets waste context).");
  w.EndObject();
  open("offset", "number");
  w.Key("default").Int(0);
  w.Key("description")
      .String(
          "Skip first N lines/entries before applying head_limit, equivalent to \"| tail -n +N "
          "| head -N\". Works across all output modes. Defaults to 0.");
  w.EndObject();
  property("multiline", "boolean",
           "Enable multiline mode where . matches newlines and patterns can span lines (rg -U "
           "--multiline-dotall). Default: false.");
  w.EndObject();
  w.EndObject();
  // Fixed texts only: the writer cannot fail here.
  return std::move(w).Finish().value_or("");
}

// A distinct file with the time of its first entry and its summed count.
struct FileTotal {
  std::string file;
  std::chrono::system_clock::time_point mod_time;
  int64_t count = 0;
};

// Groups the matches by file and sorts the files. The total is summed over the whole input, before
// any paging, so it does not change from page to page.
std::vector<FileTotal> FilesNewestFirst(const std::vector<env::GrepMatch>& matches,
                                        int64_t& total) {
  std::vector<FileTotal> files;
  // The keys view the strings inside matches, which stay put during the loop. Views into files
  // would break when that vector grows and moves its strings.
  std::unordered_map<std::string_view, size_t> index;
  total = 0;
  for (const env::GrepMatch& m : matches) {
    // For a new file the stored index is the place push_back is about to fill, so the two steps
    // must stay in this order. For a known file the earlier index is kept.
    auto [it, added] = index.try_emplace(m.file, files.size());
    if (added) files.push_back({m.file, m.mod_time, 0});
    // A count of 0 stands for a single match. Entries a with 0, a with 0 and b with 5 give a 2, b
    // 5 and a total of 7.
    const int64_t n = m.count == 0 ? 1 : m.count;
    files[it->second].count += n;
    total += n;
  }
  // Names break ties between equal times. Without that the order of such files would be open, and
  // pages fetched by separate calls could repeat or skip some.
  std::sort(files.begin(), files.end(), [](const FileTotal& a, const FileTotal& b) {
    if (a.mod_time != b.mod_time) return a.mod_time > b.mod_time;
    return a.file < b.file;
  });
  return files;
}

void AppendHint(std::string& text, const Page& page, int64_t page_size) {
  if (!page.truncated) return;
  text += '\n';
  text += TruncationHint(page_size, static_cast<int64_t>(page.end));
}

}  // namespace

const std::string& GrepInputSchema() {
  static const std::string schema = BuildGrepSchema();
  return schema;
}

std::shared_ptr<GrepTool> NewGrepTool(std::shared_ptr<env::FileSystem> fs, std::string cwd) {
  return std::make_shared<GrepTool>(std::move(fs), std::move(cwd));
}

// Formats matches that are already filtered. Any mode other than the two named below is laid out
// as content, and an empty list gives the same text in every mode.
std::string FormatGrepOutput(const std::vector<env::GrepMatch>& matches, std::string_view mode,
                             std::string_view cwd, int64_t offset, int64_t page_size,
                             bool show_line_numbers) {
  if (matches.empty()) return "No matches found";
  std::string text;
  if (mode == "files_with_matches" || mode == "count") {
    int64_t total = 0;
    const std::vector<FileTotal> files = FilesNewestFirst(matches, total);
    const Page page = Paginate(files.size(), offset, page_size);
    const bool count = mode == "count";
    // The offset lies past the last file. The wording follows the mode, although the search did
    // find something.
    if (page.begin == page.end) return count ? "No matches found" : "No files found";
    // Counts the files of the whole result, not of this page: with 300 files and a page of 250 the
    // line says 300 and 250 paths follow.
    if (!count) text = fmt::format("Found {} files\n", files.size());
    for (size_t i = page.begin; i < page.end; ++i) {
      if (i > page.begin) text += '\n';
      text += ListedPath(cwd, files[i].file);
      if (count) fmt::format_to(std::back_inserter(text), ":{}", files[i].count);
    }
    if (count) {
      // These totals also cover the whole result, so they can exceed the sum of the counts shown
      // above them.
      fmt::format_to(std::back_inserter(text), "\nFound {} total matches across {} files", total,
                     files.size());
    }
    AppendHint(text, page, page_size);
    return text;
  }
  // Here a page counts single matches, not files, and keeps the order in which the file system
  // returned them.
  const Page page = Paginate(matches.size(), offset, page_size);
  for (size_t i = page.begin; i < page.end; ++i) {
    const env::GrepMatch& m = matches[i];
    if (i > page.begin) text += '\n';
    text += ListedPath(cwd, m.file);
    // A match without a line number, stored as 0, prints as path and text alone; otherwise a line
    // looks like src/a.ts:12: text.
    if (show_line_numbers && m.line > 0) fmt::format_to(std::back_inserter(text), ":{}", m.line);
    text += ": ";
    // Caps the text at 500 bytes so that one huge line cannot flood the output. Shorter text is
    // taken whole, and the view spares a copy of the full line.
    text += std::string_view(m.content).substr(0, 500);
  }
  AppendHint(text, page, page_size);
  return text;
}

tool::Definition GrepTool::Definition() const {
  return tool::Definition{
      .name = std::string(kGrepToolName),
      .description = prompt::Text(prompt::kToolGrep),
      .input_schema = {GrepInputSchema()},
      .supports_parallel = true,
  };
}

base::Result<tool::ToolResult> GrepTool::Execute(const base::Context& ctx, std::string_view input) {
  auto in = DecodeObject(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  auto pattern = Pattern(*in);
  if (!pattern) return base::Fail(pattern.error());
  const std::string path = base::PathFromShown(ToString(Member(*in, "path")));
  // The false lets the path name a single file as well as a folder, unlike the Glob tool.
  if (auto st = ValidateSearchPath(*fs_, path, false); !st) return base::Fail(st.error());
  const int64_t offset = ToInt(Member(*in, "offset"));
  if (offset < 0) return base::Fail(base::Error("offset must be >= 0"));

  std::string mode = ToString(Member(*in, "output_mode"));
  // A mode that is missing or not a string becomes the default. Other strings are passed on
  // unchecked, and FormatGrepOutput treats unknown ones as content.
  if (mode.empty()) mode = "files_with_matches";
  int64_t page_size = kGrepDefaultPageSize;
  // Without the key the default page size stands, and a negative number returns to it. An explicit
  // 0 is kept and means no limit.
  if (const Json* limit = Member(*in, "head_limit")) {
    page_size = ToInt(limit);
    if (page_size < 0) page_size = kGrepDefaultPageSize;
  }
  int64_t context = ToInt(Member(*in, "-C"));
  // The short form wins: "context" is read only when -C is missing or comes out as 0.
  if (context == 0) context = ToInt(Member(*in, "context"));
  // The options carry limit and offset narrowed to int, while FormatGrepOutput below pages with
  // the full 64-bit values.
  env::GrepOptions options{
      .case_insensitive = ToBool(Member(*in, "-i")),
      .include_pattern = ToString(Member(*in, "glob")),
      .max_results = ClampInt(page_size),
      .output_mode = mode,
      .show_line_numbers = ShowLineNumbers(Member(*in, "-n")),
      .file_type = ToString(Member(*in, "type")),
      .offset = ClampInt(offset),
      .multiline = ToBool(Member(*in, "multiline")),
  };
  // A positive context replaces -B and -A altogether: with -C 3 and -A 10, the 10 is never read.
  if (context > 0) {
    options.context = ClampInt(context);
  } else {
    options.before = ClampInt(ToInt(Member(*in, "-B")));
    options.after = ClampInt(ToInt(Member(*in, "-A")));
  }
  auto matches = fs_->Grep(*pattern, path, options);
  if (!matches) return base::Fail(matches.error());
  // A file the user's Read deny rules close is no search result, whatever
  // folder the search named.
  std::erase_if(*matches, [&](const env::GrepMatch& m) {
    return tool::ReadFenced(ctx,
                            base::path::IsAbs(m.file) ? m.file : base::path::Join(cwd_, m.file));
  });
  return tool::TextResult(
      FormatGrepOutput(*matches, mode, cwd_, offset, page_size, options.show_line_numbers));
}

base::Result<tool::PermissionRequest> GrepTool::PermissionRequest(std::string_view input) const {
  auto in = DecodeObject(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  auto pattern = Pattern(*in);
  if (!pattern) return base::Fail(pattern.error());
  tool::Params params;
  // Copies every input field under its own name, so the request shows options such as glob or -i
  // along with the pattern.
  for (auto& [key, value] : in->items()) params.insert_or_assign(key, value);
  const std::string path = base::PathFromShown(ToString(Member(*in, "path")));
  // Must follow the loop, so that the converted path replaces the raw one just copied. Both keys
  // then name the same place.
  if (!path.empty()) params["path"] = params["file_path"] = path;
  // Reads params, so it has to run before they are moved into the result.
  std::string description = tool::BuildPermissionDescription(kGrepToolName, params);
  return tool::PermissionRequest{.tool_name = std::string(kGrepToolName),
                                 .description = std::move(description),
                                 .params = std::move(params)};
}

base::Result<base::json::Json> GrepTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeObject(input);
  if (!in) return base::Fail(in.error());
  // No pattern is demanded here: a missing one gives an empty text where Execute would fail.
  const std::string pattern = ToString(Member(*in, "pattern"));
  const std::string path = ToString(Member(*in, "path"));
  // A path of blanks adds nothing, so the result is the pattern alone. Otherwise pattern "foo" and
  // path "src" give "foo in src", with the path as it was sent.
  if (base::TrimSpace(path).empty()) return Json(pattern);
  return Json(pattern + " in " + path);
}

}  // namespace zedod::tool::coretool
