// Small text helpers the block renderers share: Markdown output clean-up,
// the dot of a tool call line, line truncation, reading tool arguments for
// display, the one-line tool call summary and path shortening; and the
// component's settings (working folder, memory and plans folders), written
// once at start before any block renders and only read afterwards.
//
// All helpers are pure functions of their arguments and the settings; none
// fails.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zedod::cli::tui::conversation {

struct ComponentSettings {
  std::string working_dir;         // shown paths are relative to it; empty: as given
  std::string global_memory_dir;   // ~/.zedod/memory
  std::string project_memory_dir;  // the project's memory folder
  std::string plans_dir;           // ~/.zedod/plans; empty when the home is unknown
};
// Called once at start, before the first rendering.
void SetComponentSettings(ComponentSettings settings);
const ComponentSettings& GetComponentSettings();

// Trailing blanks removed, leading blank lines dropped (a line holding only
// escape sequences is not blank; a last line without a line feed is kept),
// runs of three or more line feeds made two.
std::string CleanRenderedMarkdown(std::string_view text);

// The line indented by two spaces, its leading "●" or "○" coloured; a
// finished call that `failed` (denied, or an error) never in the success
// colour.
std::string RenderDotLine(std::string_view line, bool failed = false);

// The first `max` lines (trailing line feeds dropped first) and how many
// lines were left out.
std::pair<std::vector<std::string>, int> TruncateLines(std::string_view text, int max);

// One argument's text from the (possibly incomplete) JSON arguments; empty
// when it cannot be found. Complete JSON gives the value's plain form on one
// line; incomplete text is scanned for a string value.
std::string ExtractArgRaw(std::string_view args_json, std::string_view key);
// ExtractArgRaw cut to 80 columns.
std::string ExtractArg(std::string_view args_json, std::string_view key);
// "key=value" pairs of a JSON object in key order, values cut to 60 columns.
std::string ExtractAllArgs(std::string_view args_json);

// The pieces the readings above are made of, for readers that follow the
// arguments as they stream (streamed_args.h):
// - ExtractArgRaw and ExtractAllArgs of arguments that decoded as an object;
std::string ObjectArg(const nlohmann::json& args, std::string_view key);
std::string ObjectArgs(const nlohmann::json& args);
// - the unescaping of an incomplete string value: s[from:] appended to
//   `out`, up to a backslash that ends `s` (its pair is still to come);
//   returns where it stopped;
size_t AppendPartialUnescaped(std::string_view s, size_t from, std::string& out);
// - ExtractArg's cut of a raw value;
std::string CutArg(std::string raw);
// - CountQuestions (tool_blocks.h) of arguments that decoded as an object.
int ObjectQuestions(const nlohmann::json& args);

// The one-line summary of a tool call: "● Read(src/a.txt)".
std::string FormatToolLine(std::string_view dot, std::string_view tool_name,
                           std::string_view arg_key, std::string_view args_json);
// The same from what it reads of the arguments: the raw value under
// `arg_key` and, used only when that is empty, ExtractAllArgs's pairs.
std::string ToolLine(std::string_view dot, std::string_view tool_name, std::string_view arg_key,
                     std::string value, std::string_view all_args);

// `path` relative to `base` when it lies inside it; otherwise unchanged.
std::string RelPath(std::string_view path, std::string_view base);
// A search result line with its leading absolute path made relative to the
// working folder.
std::string RelPathLine(std::string_view line);
bool IsMemoryPath(std::string_view path);

}  // namespace zedod::cli::tui::conversation
