// The rows of a session log and how a reader tells them apart.
//
// A log is UTF-8 JSON lines. A row is, in this order of recognition:
//   1. a typed row: a JSON object whose top-level "type" is a non-empty
//      string ("session-title", "file-history-snapshot", "runtime-state", ...);
//   2. a checkpoint row: {"checkpoint":true,"messages":[...],...};
//   3. a message row: one message in its JSON form;
//   or unreadable (bad JSON, an unknown block type, an empty line).
// Rows are told apart by their parsed top-level keys, never by searching the
// bytes, since a tool input or a text may hold any of these words.
//
// Used by the session store on whichever thread calls it; the parsers are
// per thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "env/session_record.h"
#include "message/message.h"

namespace zedod::cli::localenv {

// Bytes that must be readable after a line handed to the row functions below
// (the JSON reader looks ahead). LogLineReader provides them; PaddedCopy makes them.
inline constexpr size_t kRowPadding = 64;

// A copy of `text` followed by kRowPadding bytes, for rows that do not come
// from a LogLineReader. The view it returns stays valid as long as the copy.
class PaddedCopy {
 public:
  explicit PaddedCopy(std::string_view text);
  std::string_view view() const { return {buf_.data(), size_}; }

 private:
  std::string buf_;
  size_t size_;
};

// What a reader learns from a row's top-level keys.
struct RowProbe {
  bool object = false;          // the row is a valid JSON object
  std::string type;             // the top-level "type" when it is a string
  bool has_checkpoint = false;  // a top-level "checkpoint" key is present
};

// Walks the row's top-level members. Keys match exactly or ignoring ASCII
// case, as record fields do; for repeated keys the last one counts.
RowProbe ProbeRow(std::string_view padded_line);

// The record type of a typed row, or nullopt when the row is not one.
std::optional<std::string> TypedRowType(const RowProbe& probe);

// A checkpoint row: the compacted history standing for everything before it.
struct CheckpointRow {
  bool checkpoint = false;
  // Present when the row's "messages" is a list (an empty one included).
  std::optional<std::vector<message::Message>> messages;
  std::string logical_parent_uuid;
  std::string uuid;
  std::string compaction_kind;
};

// Decodes a checkpoint row (any object with the row's keys; "checkpoint" may
// be false). Fails on invalid JSON, a field of the wrong type or a message
// that does not decode.
base::Result<CheckpointRow> DecodeCheckpointRow(std::string_view line);

// The compact row: "checkpoint", "messages" (null when absent),
// "logical_parent_uuid", "uuid" and "compaction_kind" (each left out when empty).
base::Result<std::string> EncodeCheckpointRow(const CheckpointRow& row);

// The one-line form of a session title row: {"title":"...","type":"session-title"}.
std::string EncodeTitleRow(std::string_view title);

// A row's kind and, for checkpoint and message rows, its content.
struct Row {
  enum class Kind { kTyped, kCheckpoint, kMessage, kUnreadable };
  Kind kind = Kind::kUnreadable;
  std::string type;          // kTyped
  CheckpointRow checkpoint;  // kCheckpoint (checkpoint is true)
  message::Message message;  // kMessage
};

// Classifies one row in the order above and decodes what the kind carries.
Row ClassifyRow(std::string_view padded_line);

// What the session picker reads of a message row: the role and, per content
// block, its type, text and reminder source. Lenient: other keys and block
// types are not checked. Nullopt when the row does not decode so.
struct MessageGist {
  std::string role;
  struct Block {
    std::string type;
    std::string text;
    std::string reminder_source;
  };
  std::vector<Block> content;
};
std::optional<MessageGist> DecodeMessageGist(std::string_view padded_line);

// The title of a title row ({"title":...}); nullopt when it does not decode.
std::optional<std::string> DecodeTitle(std::string_view padded_line);

// Reads a log line by line. Lines end at a line feed (a carriage return just
// before it is dropped); a last line without one is still read. A line with
// its line feed may hold at most kMaxLine bytes (or the limit given); a
// longer one fails the read.
// The buffer starts at 64 KiB and doubles as long lines need.
class LogLineReader {
 public:
  static constexpr size_t kInitialBuffer = 64 * 1024;
  // A checkpoint row holds a whole compacted conversation, images included.
  static constexpr size_t kMaxLine = 256 * 1024 * 1024;

  // Reads from `fd` (not owned); `path` names it in errors.
  LogLineReader(int fd, std::string path, size_t max_line = kMaxLine);

  // The next line, valid until the next call, with kRowPadding readable bytes
  // after it; nullopt at the end; an error for a read failure or a line over
  // the limit.
  base::Result<std::optional<std::string_view>> Next();

 private:
  base::Status Fill();

  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buf_;
  size_t max_line_;
  size_t cap_ = kInitialBuffer;
  size_t start_ = 0;    // first byte not yet returned
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  size_t end_ = 0;      // end of the data read
  bool eof_ = false;
};

// The error of a line over LogLineReader's limit.
extern const base::Error kErrLineTooLong;

// The largest record a log line may hold: with its line feed it just fits
// the readers' limit. Writers refuse anything larger, so every record
// written can be read back.
inline constexpr size_t kMaxRecordBytes = LogLineReader::kMaxLine - 1;
static_assert(kMaxRecordBytes == env::kMaxSessionRecordBytes);

// The error of a record over kMaxRecordBytes; nothing of it is written.
extern const base::Error kErrRecordTooLarge;

}  // namespace zedod::cli::localenv
