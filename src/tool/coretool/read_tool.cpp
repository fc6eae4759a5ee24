/*
 * Turns one JSON request into what the model sees of a path: numbered text, a base64 image, PDF
 * text or a folder listing. Execute decodes the input, picks the branch by name first (.pdf, image
 * extensions), and only then by the bytes or by a failed read. Text files and folders share one
 * offset and limit window, so both page the same way. Only text that passes the binary check
 * reaches the optional tracker.
 */
#include "tool/coretool/read_tool.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "base/crypto.h"
#include "base/strconv.h"
#include "base/text.h"
#include "base/shown_path.h"
#include "prompt/prompt.h"
#include "tool/coretool/file_input.h"
#include "tool/coretool/read_content.h"

namespace zedod::tool::coretool {
namespace {

constexpr size_t kMaxShownLineBytes = 2000;
constexpr size_t kMaxShownBytes = 50000;
constexpr size_t kMaxShownLines = 2000;

// A field the input leaves out keeps its default, so 0 means that no offset or limit was given.
// The numbers are doubles, so fractions and huge values get this far and LineWindowOf has to tame
// them.
struct ReadInput {
  std::string file_path;
  double offset = 0;
  double limit = 0;
  std::string pages;
};

base::Result<ReadInput> DecodeReadInput(std::string_view input) {
  auto object = DecodeInputObject(input);
  if (!object) return base::Fail(object.error());
  ReadInput in;
  auto st = base::json::RecordReader(*object)
                .Str("file_path", in.file_path)
                .Double("offset", in.offset)
                .Double("limit", in.limit)
                .Str("pages", in.pages)
                .Done();
  if (!st) return base::Fail(st.error());
  return in;
}

// Execute and PermissionRequest both decode through here, so the path that is asked about is the
// path that is read. A JSON null decodes to empty fields and fails at the file_path check, not as
// invalid input.
base::Result<ReadInput> DecodeReadChecked(std::string_view input) {
  auto in = DecodeReadInput(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  if (in->file_path.empty()) return base::Fail(base::Errorf("file_path is required"));
  in->file_path = base::PathFromShown(in->file_path);  // a name as a listing showed it
  return in;
}

// Which part of `n` lines (or entries) the offset and limit select.
struct LineWindow {
  size_t start;
  size_t count;
};

LineWindow LineWindowOf(size_t n, double offset, double limit) {
  size_t start = 0;
  if (offset > 0) {
    // The offset is 1-based: 2.9 becomes 2 and then index 1, while 0.5 becomes -1 and is raised to
    // 0. The comparison with n is made on doubles before the cast, because casting a double that
    // size_t cannot hold is undefined; 1e300 gives n, an empty window.
    const double first = std::trunc(offset) - 1;
    start = first <= 0 ? 0 : first >= static_cast<double>(n) ? n : static_cast<size_t>(first);
  }
  const size_t remaining = n - start;
  // With 10 lines and offset 9, 2 remain: limit 1.9 takes one, while 0, -4 or 1e300 take both. The
  // count never exceeds what remains, so start + count stays within n.
  const double want = std::trunc(limit);
  const size_t count =
      want < 1 || want >= static_cast<double>(remaining) ? remaining : static_cast<size_t>(want);
  return {start, count};
}

std::string ReadSchemaText() {
  base::json::Writer w;
  w.BeginObject();
  w.Key("$schema").String(kSchemaDraft);
  w.Key("type").String("object");
  w.Key("properties").BeginObject();
  StringProperty(w, "file_path", "The absolute path to the file to read");
  w.Key("offset").BeginObject();
  w.Key("type").String("integer");
  w.Key("minimum").Int(0);
  w.Key("maximum").Int(9007199254740991);
  w.Key("description")
      .String(
          "The line number to start reading from. Only provide if the file is too large to read "
          "at once");
  w.EndObject();
  w.Key("limit").BeginObject();
  w.Key("type").String("integer");
  w.Key("exclusiveMinimum").Int(0);
  w.Key("maximum").Int(9007199254740991);
  w.Key("description")
      .String(
          "The number of lines to read. Only provide if the file is too large to read at once.");
  w.EndObject();
  StringProperty(w, "pages",
                 "Page range for PDF files (e.g., \"1-5\", \"3\", \"10-20\"). Only applicable to "
                 "PDF files. Maximum 20 pages per request.");
  w.EndObject();
  w.Key("required").BeginArray().String("file_path").EndArray();
  w.Key("additionalProperties").Bool(false);
  w.EndObject();
  return std::move(w).Finish().value_or("");  // fixed texts: cannot fail
}

base::Result<ToolResult> ReadImageFile(env::FileSystem& fs, const std::string& path,
                                       std::string_view extension_type) {
  auto data = fs.ReadFileBytes(path);
  if (!data) return base::Fail(data.error());
  if (IsGitLFSPointer(*data)) {
    return base::Fail(base::Errorf(
        "{} is an unfetched Git LFS pointer, not the actual image; run `git lfs pull` (or `git "
        "lfs pull --include={}`) to download it first",
        path, base::Quote(path)));
  }
  // The bytes win over the name: PNG data in shot.JPG goes out as image/png. The extension decides
  // only when the bytes match no known signature.
  std::string_view type = SniffImageType(*data);
  if (type.empty()) type = extension_type;
  return ImageResult(std::string(type), base::Base64Encode(*data));
}

base::Result<ToolResult> ListReadFolder(env::FileSystem& fs, const ReadInput& in) {
  auto entries = fs.ReadDir(in.file_path);
  if (!entries) return base::Fail(entries.error());
  // Sorting comes before the window, so that reads with growing offsets page through one stable
  // order. Names compare by bytes, which puts Z before a.txt.
  std::sort(entries->begin(), entries->end(),
            [](const env::DirEntry& a, const env::DirEntry& b) { return a.name < b.name; });
  const LineWindow w = LineWindowOf(entries->size(), in.offset, in.limit);
  std::string out;
  for (size_t i = w.start; i < w.start + w.count; ++i) {
    out += (*entries)[i].name;
    if ((*entries)[i].is_dir) out.push_back('/');
    out.push_back('\n');
  }
  return TextResult(std::move(out));
}

}  // namespace

ReadOption WithReadFileTimeTracker(std::shared_ptr<FileTimeTracker> tracker) {
  return [tracker = std::move(tracker)](ReadTool& t) { t.file_time_ = tracker; };
}

ReadTool::ReadTool(std::shared_ptr<env::FileSystem> fs, const std::vector<ReadOption>& options)
    : fs_(std::move(fs)) {
  for (const auto& option : options) option(*this);
}

std::shared_ptr<ReadTool> NewReadTool(std::shared_ptr<env::FileSystem> fs,
                                      const std::vector<ReadOption>& options) {
  return std::make_shared<ReadTool>(std::move(fs), options);
}

tool::Definition ReadTool::Definition() const {
  static const std::string schema = ReadSchemaText();
  return {.name = "Read",
          .description = prompt::Text(prompt::kToolRead),
          .input_schema = {schema},
          .supports_parallel = true};
}

base::Result<tool::PermissionRequest> ReadTool::PermissionRequest(std::string_view input) const {
  auto in = DecodeReadChecked(input);
  if (!in) return base::Fail(in.error());
  return tool::PermissionRequest{
      .tool_name = "Read", .description = "Read file", .params = {{"file_path", in->file_path}}};
}

base::Result<base::json::Json> ReadTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeReadInput(input);
  if (!in) return base::Fail(in.error());
  return base::json::Json(in->file_path);
}

std::string_view ImageTypeForPath(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTypes{{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
  }};
  // Looking for a slash as well keeps a folder's dot from counting: in /a.png/b the last match is
  // the slash, so there is no extension.
  const size_t dot = path.find_last_of("./");
  if (dot == std::string_view::npos || path[dot] != '.') return {};
  const std::string ext = base::ToLowerASCII(path.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return {};
}

NumberedLines RenderNumberedLines(std::string_view text, double offset, double limit) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (size_t at; (at = text.find('\n', pos)) != std::string_view::npos; pos = at + 1) {
    lines.push_back(text.substr(pos, at - pos));
  }
  // What follows the last line feed is a line too, even when empty: "a\nb\n" gives three lines and
  // an empty text gives one.
  lines.push_back(text.substr(pos));
  const LineWindow w = LineWindowOf(lines.size(), offset, limit);
  NumberedLines out;
  size_t total = 0, emitted = 0;
  bool over_bytes = false;
  for (size_t i = w.start; i < w.start + w.count && emitted < kMaxShownLines; ++i) {
    std::string_view line = lines[i];
    std::string formatted = fmt::format("{:>6}\t", i + 1);
    if (line.size() > kMaxShownLineBytes) {
      formatted.append(line.substr(0, kMaxShownLineBytes));
      formatted.append("...");
    } else {
      formatted.append(line);
    }
    formatted.push_back('\n');
    // Counted before the line is appended: one that would pass the limit is left out whole, while
    // an output of exactly 50,000 bytes is kept.
    total += formatted.size();
    if (total > kMaxShownBytes) {
      over_bytes = true;
      break;
    }
    out.text += formatted;
    ++emitted;
  }
  // True only when a limit stopped the loop; a window that ran out, or was empty from the start,
  // gets no note. For 5000 lines and offset 3000, the window holds 2001 lines from index 2999,
  // 2000 are emitted, and the note says 3000-4999, continue with 5000.
  if (emitted < w.count) {
    // The note tells where the shown part ends in the whole file, so the
    // next read can go on from there.
    const size_t last = w.start + emitted;
    out.text += fmt::format(
        "\n[Content truncated: exceeded {}; showing lines {}-{} of {}, continue with offset {}]",
        over_bytes ? "50KB byte limit" : "2000 line limit", w.start + 1, last, lines.size(),
        last + 1);
    out.truncated = true;
  }
  return out;
}

base::Result<ToolResult> ReadTool::Execute(const base::Context&, std::string_view input) {
  auto in = DecodeReadChecked(input);
  if (!in) return base::Fail(in.error());
  const std::string& path = in->file_path;
  // Decided by name before anything is read, so a folder called B.pdf goes to the PDF reader as
  // well. Only `pages` is passed on; offset and limit play no part.
  if (base::ToLowerASCII(path).ends_with(".pdf")) {
    auto text = ReadPDFText(path, in->pages);
    if (!text) return base::Fail(text.error());
    return TextResult(std::move(*text));
  }
  if (std::string_view type = ImageTypeForPath(path); !type.empty()) {
    return ReadImageFile(*fs_, path, type);
  }
  auto data = fs_->ReadFileBytes(path);
  if (!data) {
    // A folder is recognized only after its read failed, which spares readable files the extra
    // Stat. For anything else the read's own error is returned.
    if (auto info = fs_->Stat(path); info && info->is_dir) return ListReadFolder(*fs_, *in);
    return base::Fail(data.error());
  }
  if (IsBinaryContent(*data)) return TextResult("Binary file, cannot display");
  // The whole content is recorded even when the window shows only a part. Coming after the binary
  // check, this leaves files that were not displayed without a record.
  if (file_time_) file_time_->RecordReadContent(path, *data);
  NumberedLines shown = RenderNumberedLines(*data, in->offset, in->limit);
  ToolResult result = TextResult(std::move(shown.text));
  if (shown.truncated) result.metadata[std::string(tool::kMetaTruncated)] = true;
  return result;
}

}  // namespace zedod::tool::coretool
