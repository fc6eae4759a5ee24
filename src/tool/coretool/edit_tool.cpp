/*
 * Replaces a piece of text in a file and writes the result back on condition that the file is
 * still in the state the edit started from. Execute passes the input to EditFile, which decodes it
 * and runs DoEditReturningHash, under the path's lock and stale check when there is a file-time
 * tracker. The trackers are optional and are set by option functions that the constructor runs. A
 * checkpoint tracker hears of a decoded edit once, with the content if it was read and without it
 * otherwise. A failed backup does not stop the edit; it is noted in the result.
 */
#include "tool/coretool/edit_tool.h"

#include <algorithm>

#include "platform/os/free_memory.h"
#include "base/shown_path.h"
#include "prompt/prompt.h"
#include "tool/coretool/checked_write.h"
#include "tool/coretool/file_input.h"
#include "tool/coretool/line_diff.h"
#include "tool/coretool/replace.h"

namespace zedod::tool::coretool {
namespace {

struct EditInput {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

// Returns decoding errors unwrapped and the path as given. AutoClassifierInput uses this form
// directly, so it neither requires a path nor converts it.
base::Result<EditInput> DecodeEditInput(std::string_view input) {
  auto object = DecodeInputObject(input);
  if (!object) return base::Fail(object.error());
  EditInput in;
  auto st = base::json::RecordReader(*object)
                .Str("file_path", in.file_path)
                .Str("old_string", in.old_string)
                .Str("new_string", in.new_string)
                .Bool("replace_all", in.replace_all)
                .Done();
  if (!st) return base::Fail(st.error());
  return in;
}

// Shared by the permission request and the edit itself, so the person asked sees the same path the
// edit will use.
base::Result<EditInput> DecodeEditChecked(std::string_view input) {
  auto in = DecodeEditInput(input);
  if (!in) return base::Fail(base::Wrap(in.error(), "invalid input"));
  if (in->file_path.empty()) return base::Fail(base::Errorf("file_path is required"));
  in->file_path = base::PathFromShown(in->file_path);  // a name as a listing showed it
  return in;
}

// The property names must match those read in DecodeEditInput, and the default of replace_all must
// match EditInput. That property is left out of the required list, so a call may omit it.
std::string EditSchemaText() {
  base::json::Writer w;
  w.BeginObject();
  w.Key("$schema").String(kSchemaDraft);
  w.Key("type").String("object");
  w.Key("properties").BeginObject();
  StringProperty(w, "file_path", "The absolute path to the file to modify");
  StringProperty(w, "old_string", "The text to replace");
  StringProperty(w, "new_string",
                 "The text to replace it with (must be different from old_string)");
  w.Key("replace_all").BeginObject();
  w.Key("type").String("boolean");
  w.Key("default").Bool(false);
  w.Key("description").String("Replace all occurrences of old_string (default false)");
  w.EndObject();
  w.EndObject();
  w.Key("required")
      .BeginArray()
      .String("file_path")
      .String("old_string")
      .String("new_string")
      .EndArray();
  w.Key("additionalProperties").Bool(false);
  w.EndObject();
  return std::move(w).Finish().value_or("");  // fixed texts: cannot fail
}

// Counts line breaks plus one: "a\nb" gives 2, and an empty string gives 1.
int64_t EditLineCount(std::string_view s) {
  return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

}  // namespace

EditOption WithEditFileTimeTracker(std::shared_ptr<FileTimeTracker> tracker) {
  // Copies the tracker instead of moving it out, so one option can be applied to several tools,
  // which then share the tracker.
  return [tracker = std::move(tracker)](EditTool& t) { t.file_time_ = tracker; };
}
EditOption WithEditCheckpointTracker(std::shared_ptr<CheckpointTracker> tracker) {
  return [tracker = std::move(tracker)](EditTool& t) { t.checkpoint_ = tracker; };
}
EditOption WithEditFileContentTracker(std::shared_ptr<FileContentTracker> tracker) {
  return [tracker = std::move(tracker)](EditTool& t) { t.content_tracker_ = tracker; };
}

EditTool::EditTool(std::shared_ptr<env::FileSystem> fs, const std::vector<EditOption>& options)
    : fs_(std::move(fs)) {
  // Options run in the order given; a later one of the same kind replaces the tracker set by an
  // earlier one.
  for (const auto& option : options) option(*this);
}

std::shared_ptr<EditTool> NewEditTool(std::shared_ptr<env::FileSystem> fs,
                                      const std::vector<EditOption>& options) {
  return std::make_shared<EditTool>(std::move(fs), options);
}

tool::Definition EditTool::Definition() const {
  // Built on the first call and reused by later ones.
  static const std::string schema = EditSchemaText();
  return {.name = "Edit",
          .description = prompt::Text(prompt::kToolEdit),
          .input_schema = {schema},
          .supports_parallel = false};
}

base::Result<tool::PermissionRequest> EditTool::PermissionRequest(std::string_view input) const {
  auto in = DecodeEditChecked(input);
  if (!in) return base::Fail(in.error());
  // The lines the edit replaces and their replacement, for the person asked.
  return tool::PermissionRequest{
      .tool_name = "Edit",
      .description = "Edit file",
      .params = {{"file_path", in->file_path},
                 {"diff", GenerateUnifiedDiff(in->old_string, in->new_string, in->file_path)}}};
}

base::Result<base::json::Json> EditTool::AutoClassifierInput(std::string_view input) const {
  auto in = DecodeEditInput(input);
  if (!in) return base::Fail(in.error());
  return base::json::Json(in->file_path + ": " + in->new_string);
}

base::Result<EditTool::Edited> EditTool::DoEditReturningHash(
    const std::string& path, std::string_view old_text, std::string_view new_text,
    bool replace_all, const std::function<void(std::string_view)>& on_read) {
  // The state of the file the edit is made on: the write replaces the file
  // only while it is still in that state.
  std::optional<env::FileInfo> made_from;
  // Taken before the read, so a change that lands between the two makes the file differ from this
  // state at the write. If Stat fails the state stays empty and the read below decides whether the
  // edit goes on.
  if (auto info = fs_->Stat(path)) made_from = std::move(*info);
  const auto read_now = std::chrono::system_clock::now();
  auto content = fs_->ReadFile(path);
  if (!content) return base::Fail(content.error());
  // Has to come before the replacement, which takes the buffer over. It also means the callback
  // has seen the content even when old_string turns out not to be found.
  on_read(*content);
  auto replaced = ReplaceOwned(std::move(*content), old_text, new_text, replace_all);
  if (!replaced) return base::Fail(base::Errorf("{} in {}", replaced.error().What(), path));
  // Prefers the time the agent last saw the file; without a tracker or a record, the time just
  // before this read stands in.
  const auto read_at = file_time_ ? file_time_->ReadTime(path).value_or(read_now) : read_now;
  if (auto st = WriteUnlessChanged(*fs_, path, *replaced, made_from, read_at); !st) {
    return base::Fail(st.error());
  }
  // One digest of the new content serves both trackers.
  std::string hash;
  // Stays empty when neither tracker is set, as nothing then uses it.
  if (content_tracker_ || file_time_) hash = ContentHash(*replaced);
  if (content_tracker_) content_tracker_->RecordWriteHashed(path, *replaced, hash);
  const int64_t old_lines = EditLineCount(old_text);
  const int64_t new_lines = EditLineCount(new_text);
  ToolResult result = TextResult("Successfully edited " + path);
  // The figures are the difference in line count between the two strings, not a line diff: 2 lines
  // replaced by 5 give 3 additions and 0 deletions, and 2 replaced by 2 give 0 and 0.
  result.metadata["additions"] = std::max<int64_t>(new_lines - old_lines, 0);
  result.metadata["deletions"] = std::max<int64_t>(old_lines - new_lines, 0);
  return Edited{std::move(result), std::move(hash)};
}

base::Result<ToolResult> EditTool::Execute(const base::Context&, std::string_view input) {
  // EditFile is a separate method so that its local buffers are already freed when the release
  // below runs.
  auto result = EditFile(input);
  // The file was read whole and copied once: after a large one, its buffers
  // go back to the system instead of staying with the process.
  platform::os::ReleaseFreeMemory();
  return result;
}

base::Result<ToolResult> EditTool::EditFile(std::string_view input) {
  auto in = DecodeEditChecked(input);
  if (!in) return base::Fail(in.error());
  const std::string& path = in->file_path;
  // The checkpoint keeps the file as the edit read it, so the file is read
  // once; an edit that never got to read it is still told about, after.
  base::Status backup = base::Ok();
  // Set by whichever callback runs first, so the tracker is told once per edit.
  bool told = false;
  auto track = [&](std::string_view content) {
    if (checkpoint_ && !told) backup = checkpoint_->TrackWriteOf(path, content);
    told = true;
  };
  // Covers an edit refused by the stale check or stopped by a failed read; it does nothing when
  // the content was already handed over.
  auto track_unread = [&] {
    if (checkpoint_ && !told) backup = checkpoint_->TrackWrite(path);
    told = true;
  };
  // Adds the backup failure to the first result block. An edit that fails returns its own error
  // without this note.
  auto noted = [&](ToolResult result) {
    if (!backup && !result.content.empty()) {
      if (auto* block = std::get_if<message::ToolResultBlock>(&result.content.front())) {
        block->content = NoteBackupFailure(std::move(block->content), path, backup);
      }
    }
    return result;
  };
  // Without a file-time tracker there is no path lock and no check against an earlier read, only
  // the comparison with the state taken at the start of this edit.
  if (!file_time_) {
    auto edited =
        DoEditReturningHash(path, in->old_string, in->new_string, in->replace_all, track);
    // Placed before the error return, so that a failed edit is reported too.
    track_unread();
    if (!edited) return base::Fail(edited.error());
    return noted(std::move(edited->result));
  }
  ToolResult result;
  // The callback can return only the hash, which the tracker records as the path's new known
  // content, so the tool result leaves through the captured variable.
  auto st = file_time_->GuardedWriteHashed(path, [&]() -> base::Result<std::string> {
    auto edited =
        DoEditReturningHash(path, in->old_string, in->new_string, in->replace_all, track);
    if (!edited) return base::Fail(edited.error());
    result = std::move(edited->result);
    return std::move(edited->content_hash);
  });
  track_unread();
  if (!st) return base::Fail(st.error());
  return noted(std::move(result));
}

}  // namespace zedod::tool::coretool
