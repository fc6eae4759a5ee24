/*
 * Turns the JSON input of a Write call into a file on disk, and describes the same call beforehand
 * for a permission prompt and for the classifier. Execution and the permission request share one
 * checked decoder, so they refuse the same inputs and work on the same path, while the classifier
 * view uses the plain decoder and shows the path as given. Execution informs the checkpoint
 * tracker first, then writes, and informs the content tracker last; a failed write returns before
 * that last step. Each tracker is optional, and a null pointer skips its step.
 */
#include "tool/coretool/write_tool.h"

#include "base/shown_path.h"
#include "prompt/prompt.h"
#include "tool/coretool/checked_write.h"
#include "tool/coretool/file_input.h"
#include "tool/coretool/line_diff.h"

namespace zedod::tool::coretool {
namespace {

struct WriteInput {
  std::string file_path;
  std::string content;
};

base::Result<WriteInput> DecodeWriteInput(std::string_view input) {
  // The usual input, two strings, is read without building its JSON value
  // (a file's content may be tens of megabytes); anything else takes the
  // full decoder, for its errors.
  static constexpr std::string_view kFields[] = {"file_path", "content"};
  if (auto fields = base::json::StringFields(input, kFields); fields[0] && fields[1]) {
    return WriteInput{.file_path = std::move(*fields[0]), .content = std::move(*fields[1])};
  }
  auto object = DecodeInputObject(input);
  if (!object) return base::Fail(object.error());
  WriteInput in;
  auto st = base::json::RecordReader(*object)
                .Str("file_path", in.file_path)
                .Str("content", in.content)
                .Done();
  if (!st) return base::Fail(st.error());
  return in;
}

// Adds to plain decoding what file access needs: a common prefix on decode errors, a path that is
// not empty, and the path converted back from its listed form.
base::Result<WriteInput> DecodeWriteChecked(std::string_view input) {
  auto in = DecodeWriteInput(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  // The record reader accepts an object without this key and leaves the field empty, so one test
  // catches both a missing and an empty path.
  if (in->file_path.empty()) return base::Fail(base::Errorf("file_path is required"));
  in->file_path = base::PathFromShown(in->file_path);  // a name as a listing showed it
  return in;
}

std::string WriteSchemaText() {
  base::json::Writer w;
  w.BeginObject();
  w.Key("$schema").String(kSchemaDraft);
  w.Key("type").String("object");
  w.Key("properties").BeginObject();
  StringProperty(w, "file_path",
                 "The absolute path to the file to write (must be absolute, not relative)");
  StringProperty(w, "content", "The content to write to the file");
  w.EndObject();
  w.Key("required").BeginArray().String("file_path").String("content").EndArray();
  w.Key("additionalProperties").Bool(false);
  w.EndObject();
  return std::move(w).Finish().value_or("");  // fixed texts: cannot fail
}

}  // namespace

WriteOption WithWriteFileTimeTracker(std::shared_ptr<FileTimeTracker> tracker) {
  // The capture is copied, not moved, into the tool because an option may be applied more than
  // once; tools built with the same option share its tracker.
  return [tracker = std::move(tracker)](WriteTool& t) { t.file_time_ = tracker; };
}
WriteOption WithWriteCheckpointTracker(std::shared_ptr<CheckpointTracker> tracker) {
  return [tracker = std::move(tracker)](WriteTool& t) { t.checkpoint_ = tracker; };
}
WriteOption WithWriteFileContentTracker(std::shared_ptr<FileContentTracker> tracker) {
  return [tracker = std::move(tracker)](WriteTool& t) { t.content_tracker_ = tracker; };
}

WriteTool::WriteTool(std::shared_ptr<env::FileSystem> fs, const std::vector<WriteOption>& options)
    : fs_(std::move(fs)) {
  // Options run in list order once fs_ is set, so a later option for the same tracker replaces an
  // earlier one.
  for (const auto& option : options) option(*this);
}

std::shared_ptr<WriteTool> NewWriteTool(std::shared_ptr<env::FileSystem> fs,
                                        const std::vector<WriteOption>& options) {
  return std::make_shared<WriteTool>(std::move(fs), options);
}

tool::Definition WriteTool::Definition() const {
  // Built on the first call and reused by later ones; the language makes this initialisation
  // thread-safe.
  static const std::string schema = WriteSchemaText();
  return {.name = "Write",
          .description = prompt::Text(prompt::kToolWrite),
          .input_schema = {schema},
          .supports_parallel = false};
}

base::Result<tool::PermissionRequest> WriteTool::PermissionRequest(std::string_view input) const {
  auto in = DecodeWriteChecked(input);
  if (!in) return base::Fail(in.error());
  tool::PermissionRequest request{
      .tool_name = "Write", .description = "Write file", .params = {{"file_path", in->file_path}}};
  // Any failed read takes the else branch, not only that of a missing file.
  if (auto current = fs_->ReadFile(in->file_path)) {
    request.params["diff"] = GenerateUnifiedDiff(*current, in->content, in->file_path);
  } else {
    // A new file: what it will hold, for the person asked.
    request.params["content"] = std::move(in->content);
  }
  return request;
}

base::Result<base::json::Json> WriteTool::AutoClassifierInput(std::string_view input) const {
  // The plain decoder does not insist on a path, so an empty file_path with the content "x" still
  // gives ": x".
  auto in = DecodeWriteInput(input);
  if (!in) return base::Fail(in.error());
  return base::json::Json(in->file_path + ": " + in->content);
}

base::Result<ToolResult> WriteTool::Execute(const base::Context&, std::string_view input) {
  auto in = DecodeWriteChecked(input);
  if (!in) return base::Fail(in.error());
  const std::string& path = in->file_path;
  base::Status backup = base::Ok();
  // Runs while the old content is still on disk. A failure here does not stop the write: the
  // status is kept and goes into the final message.
  if (checkpoint_) backup = checkpoint_->TrackWrite(path);
  if (file_time_) {
    // The path lock spans the check, the write and the recording, so no other holder of this
    // path's lock can come between them.
    auto st = file_time_->WithLock(path, [&]() -> base::Status {
      // The file must still be what the check saw when the write replaces it.
      auto seen = file_time_->AssertFresh(path);
      if (!seen) return base::Fail(seen.error());
      // With no recorded read time, the current time takes its place.
      const auto read_at = file_time_->ReadTime(path).value_or(std::chrono::system_clock::now());
      if (auto written = WriteUnlessChanged(*fs_, path, in->content, *seen, read_at); !written) {
        return written;
      }
      // Recorded only once the write has succeeded; recording earlier would leave the tracker with
      // content that a failed write never put on disk.
      file_time_->RecordReadContent(path, in->content);
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
  } else if (auto st = fs_->WriteFile(path, in->content); !st) {
    return base::Fail(st.error());
  }
  if (content_tracker_) content_tracker_->RecordWrite(path, in->content);
  return TextResult(NoteBackupFailure("Successfully wrote to " + path, path, backup));
}

}  // namespace zedod::tool::coretool
