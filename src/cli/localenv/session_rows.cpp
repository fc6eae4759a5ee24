// Session-log rows, read with simdjson's validating parser (dispatched at run
// time to the machine's vector unit): one parse per row for the probe of its
// top-level keys. Kept out of the precompiled header.
#include "cli/localenv/session_rows.h"

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/json.h"
#include "base/json_bom.h"
#include "base/text.h"
#include "message/log_row.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {
namespace {

// Decides what each line of a session log is and decodes as much of it as a caller asks for.
// LogLineReader cuts a file into lines inside one padded buffer, and those views go to
// ClassifyRow, ProbeRow or the smaller decoders. The probe, gist and title readers try simdjson
// first and fall back to base::json when it gives no answer. Checkpoint rows are instead split
// into raw member texts, so that each message can be decoded from its own JSON. The simdjson
// parser is shared by all calls on a thread, so results are copied out of it before the next
// parse.
static_assert(kRowPadding >= simdjson::SIMDJSON_PADDING);

// Readers refuse deeper nesting, as the rest of the system's JSON readers do.
constexpr size_t kMaxDepth = 10000;

// One parser per thread, reused so its buffers are not allocated for every row. A later parse on
// the same thread overwrites the earlier document, so no element or string view may outlive the
// function that parsed it.
simdjson::dom::parser& DomParser() {
  thread_local simdjson::dom::parser parser;
  thread_local bool ready = false;
  if (!ready) {
    // `ready` is set only on success, so a failed allocation is tried again at the next row.
    if (parser.allocate(LogLineReader::kInitialBuffer, kMaxDepth) != simdjson::SUCCESS) {
      return parser;  // parse() allocates on demand, with the default depth
    }
    ready = true;
  }
  return parser;
}

// simdjson skips a byte-order mark, which no JSON holds: such a row is left
// to the slow readers, which refuse it.
simdjson::error_code ParseRow(std::string_view line, simdjson::dom::element& root) {
  if (base::json::StartsWithByteOrderMark(line)) return simdjson::TAPE_ERROR;
  // The `false` tells simdjson not to copy the line into a padded buffer of its own. The caller
  // must therefore supply the readable bytes after it.
  return DomParser().parse(line.data(), line.size(), false).get(root);
}

// The exact comparison comes first because it is the cheap one; the folding comparison runs only
// when it fails.
bool IsKey(std::string_view key, std::string_view field) {
  return key == field || base::json::EqualFoldKey(key, field);
}

// Nullopt means only that the fast parser refused the text, which sends ProbeRow to ProbeSlow.
// Valid JSON such as [1] gets an empty probe instead, so it is not parsed a second time.
std::optional<RowProbe> ProbeValid(std::string_view line) {
  simdjson::dom::element root;
  // simdjson's SUCCESS is zero, so a true condition here and in the get() calls below means
  // failure.
  if (ParseRow(line, root)) return std::nullopt;
  simdjson::dom::object object;
  if (root.get_object().get(object)) return RowProbe{};  // valid, but not an object
  RowProbe probe;
  probe.object = true;
  bool type_error = false;
  for (auto [key, value] : object) {
    if (IsKey(key, "type")) {
      if (value.is_null()) continue;  // null leaves the field as it was
      std::string_view text;
      if (value.get_string().get(text)) {
        // The flag is not reset by a later string: {"type":5,"type":"x"} ends with an empty type.
        // The rest of the probe still stands, so the row can yet be a checkpoint or a message.
        type_error = true;
      } else {
        probe.type.assign(text);
      }
    } else if (IsKey(key, "checkpoint")) {
      // Only the key's presence is noted, so {"checkpoint":false} sets this too. Callers must
      // decode the row to learn the value.
      probe.has_checkpoint = true;
    }
  }
  if (type_error) probe.type.clear();  // the record does not decode with a string type
  return probe;
}

// Reads a string member: absent or null leaves `out`; another type fails.
bool ReadDomString(simdjson::dom::element value, std::string& out) {
  if (value.is_null()) return true;
  std::string_view text;
  if (value.get_string().get(text)) return false;
  out.assign(text);
  return true;
}

// Any mismatch gives up the whole gist. DecodeMessageGist cannot tell that from a refused parse,
// so a row with a wrong field type is read again by the slow reader before it fails.
std::optional<MessageGist> DecodeGistOnce(std::string_view line) {
  simdjson::dom::element root;
  if (ParseRow(line, root)) return std::nullopt;
  simdjson::dom::object object;
  if (root.get_object().get(object)) return std::nullopt;
  MessageGist gist;
  for (auto [key, value] : object) {
    if (IsKey(key, "role")) {
      if (!ReadDomString(value, gist.role)) return std::nullopt;
    } else if (IsKey(key, "content")) {
      if (value.is_null()) continue;
      simdjson::dom::array blocks;
      if (value.get_array().get(blocks)) return std::nullopt;
      // A repeated "content" replaces the earlier list rather than adding to it.
      gist.content.clear();
      for (simdjson::dom::element block : blocks) {
        MessageGist::Block out;
        if (!block.is_null()) {
          simdjson::dom::object fields;
          if (block.get_object().get(fields)) return std::nullopt;
          for (auto [bkey, bvalue] : fields) {
            std::string* target = IsKey(bkey, "type")              ? &out.type
                                  : IsKey(bkey, "text")            ? &out.text
                                  : IsKey(bkey, "reminder_source") ? &out.reminder_source
                                                                   : nullptr;
            if (target != nullptr && !ReadDomString(bvalue, *target)) return std::nullopt;
          }
        }
        // A null block is kept as a block of empty strings, so the gist has one entry per array
        // element.
        gist.content.push_back(std::move(out));
      }
    }
  }
  return gist;
}

std::optional<std::string> DecodeTitleOnce(std::string_view line) {
  simdjson::dom::element root;
  if (ParseRow(line, root)) return std::nullopt;
  simdjson::dom::object object;
  if (root.get_object().get(object)) return std::nullopt;
  // An object without a title gives an empty string, not nullopt; callers that need a title must
  // test for both.
  std::string title;
  for (auto [key, value] : object) {
    if (IsKey(key, "title") && !ReadDomString(value, title)) return std::nullopt;
  }
  return title;
}

// A string member of a checkpoint row, from its JSON text.
base::Status ReadStringSpan(std::string_view key, std::string_view span, std::string& out) {
  auto value = base::json::Parse(span);
  if (!value) return std::unexpected(value.error());
  // Null keeps what `out` already holds.
  if (value->is_null()) return base::Ok();
  if (!value->is_string()) {
    return std::unexpected(base::Errorf("json: cannot unmarshal {} into field {} of type string",
                                        value->type_name(), key));
  }
  out = value->get<std::string>();
  return base::Ok();
}

// The same three readers on the system's own JSON reader, for the rows the
// fast parser refuses but Go's grammar accepts (lone surrogate escapes,
// invalid UTF-8 inside strings).
std::optional<std::string> JsonString(const base::json::Json& value, bool& ok) {
  // `ok` is only ever cleared here, so one flag can gather the outcome of many members. Nullopt
  // with `ok` still true means null, and the caller keeps its earlier value.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    ok = false;
    return std::nullopt;
  }
  return value.get<std::string>();
}

RowProbe ProbeSlow(std::string_view line) {
  RowProbe probe;
  auto value = base::json::Parse(line);
  // Text that this parser refuses as well gives the default probe, which looks the same as a
  // non-object row.
  if (!value || !value->is_object()) return probe;
  probe.object = true;
  bool ok = true;
  for (const auto& [key, member] : value->items()) {
    if (IsKey(key, "type")) {
      if (auto text = JsonString(member, ok)) probe.type = std::move(*text);
    } else if (IsKey(key, "checkpoint")) {
      probe.has_checkpoint = true;
    }
  }
  if (!ok) probe.type.clear();
  return probe;
}

std::optional<MessageGist> DecodeGistSlow(std::string_view line) {
  auto value = base::json::Parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  MessageGist gist;
  bool ok = true;
  for (const auto& [key, member] : value->items()) {
    if (IsKey(key, "role")) {
      if (auto text = JsonString(member, ok)) gist.role = std::move(*text);
    } else if (IsKey(key, "content") && !member.is_null()) {
      if (!member.is_array()) return std::nullopt;
      gist.content.clear();
      for (const auto& block : member) {
        MessageGist::Block out;
        if (!block.is_null() && !block.is_object()) return std::nullopt;
        if (block.is_object()) {
          for (const auto& [bkey, bvalue] : block.items()) {
            std::string* target = IsKey(bkey, "type")              ? &out.type
                                  : IsKey(bkey, "text")            ? &out.text
                                  : IsKey(bkey, "reminder_source") ? &out.reminder_source
                                                                   : nullptr;
            if (target == nullptr) continue;
            if (auto text = JsonString(bvalue, ok)) *target = std::move(*text);
          }
        }
        gist.content.push_back(std::move(out));
      }
    }
  }
  // A non-string member is noted in `ok` and fails the gist only here, while a wrong shape of
  // "content" or of a block returns at once.
  if (!ok) return std::nullopt;
  return gist;
}

std::optional<std::string> DecodeTitleSlow(std::string_view line) {
  auto value = base::json::Parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  std::string title;
  bool ok = true;
  for (const auto& [key, member] : value->items()) {
    if (IsKey(key, "title")) {
      if (auto text = JsonString(member, ok)) title = std::move(*text);
    }
  }
  if (!ok) return std::nullopt;
  return title;
}

}  // namespace

// `size_` leaves the padding out, so view() ends where the text does: 10 bytes of text make a
// 74-byte buffer and a 10-byte view.
PaddedCopy::PaddedCopy(std::string_view text) : size_(text.size()) {
  buf_.reserve(text.size() + kRowPadding);
  buf_.append(text);
  buf_.append(kRowPadding, '\0');
}

RowProbe ProbeRow(std::string_view padded_line) {
  if (auto probe = ProbeValid(padded_line)) return std::move(*probe);
  return ProbeSlow(padded_line);
}

std::optional<std::string> TypedRowType(const RowProbe& probe) {
  // An empty type stands for a missing, null, non-string or empty "type". All of these leave the
  // row to be tried as a checkpoint or message.
  if (!probe.object || probe.type.empty()) return std::nullopt;
  return probe.type;
}

base::Result<CheckpointRow> DecodeCheckpointRow(std::string_view line) {
  auto members = base::json::ObjectMembers(line);
  if (!members) return base::Fail(members.error());
  CheckpointRow row;
  for (const auto& [key, span] : *members) {
    if (IsKey(key, "checkpoint")) {
      if (span == "true" || span == "false") {
        row.checkpoint = span == "true";
      } else if (span != "null") {
        return base::Fail(base::Error("json: cannot unmarshal into field checkpoint of type bool"));
      }
    } else if (IsKey(key, "messages")) {
      if (span == "null") {
        // Null and an empty list stay distinct: null leaves `messages` unset, while [] sets it to
        // a list of no messages. EncodeCheckpointRow writes them back the same way.
        row.messages.reset();
        continue;
      }
      auto elements = base::json::ArrayElements(span);
      if (!elements) return base::Fail(base::Wrap(elements.error(), "messages"));
      std::vector<message::Message> messages;
      messages.reserve(elements->size());
      for (std::string_view element : *elements) {
        auto m = message::UnmarshalJSON(element);
        // One bad message fails the whole checkpoint, so a history is never taken in part.
        // ClassifyRow then treats the row as no checkpoint.
        if (!m) return base::Fail(m.error());
        messages.push_back(std::move(*m));
      }
      row.messages = std::move(messages);
    } else if (IsKey(key, "logical_parent_uuid")) {
      if (auto st = ReadStringSpan(key, span, row.logical_parent_uuid); !st) {
        return base::Fail(st.error());
      }
    } else if (IsKey(key, "uuid")) {
      if (auto st = ReadStringSpan(key, span, row.uuid); !st) return base::Fail(st.error());
    } else if (IsKey(key, "compaction_kind")) {
      if (auto st = ReadStringSpan(key, span, row.compaction_kind); !st) {
        return base::Fail(st.error());
      }
    }
  }
  return row;
}

base::Result<std::string> EncodeCheckpointRow(const CheckpointRow& row) {
  base::json::Writer w;
  w.BeginObject().Key("checkpoint").Bool(row.checkpoint).Key("messages");
  if (row.messages) {
    w.BeginArray();
    for (const auto& m : *row.messages) message::WriteJSON(w, m);
    w.EndArray();
  } else {
    w.Null();
  }
  w.StringIfNotEmpty("logical_parent_uuid", row.logical_parent_uuid)
      .StringIfNotEmpty("uuid", row.uuid)
      .StringIfNotEmpty("compaction_kind", row.compaction_kind)
      .EndObject();
  return std::move(w).Finish();
}

// Only the title varies, so it alone goes through the quoting. The type must stay the string that
// LoadSessionTitle and the session list look for.
std::string EncodeTitleRow(std::string_view title) {
  std::string out = "{\"title\":";
  base::json::AppendQuoted(out, title);
  out += ",\"type\":\"session-title\"}";
  return out;
}

Row ClassifyRow(std::string_view padded_line) {
  Row row;
  // Nearly every row is a message: one read decides it, and only a row
  // that is not a message, or names a record's keys, is probed as well.
  bool row_keys = false;
  auto m = message::UnmarshalLogRow(padded_line, row_keys);
  if (m && !row_keys) {
    row.kind = Row::Kind::kMessage;
    row.message = std::move(*m);
    return row;
  }
  const RowProbe probe = ProbeRow(padded_line);
  // The typed test comes before the checkpoint test, so {"type":"x","checkpoint":true} is a typed
  // row.
  if (auto type = TypedRowType(probe)) {
    row.kind = Row::Kind::kTyped;
    row.type = std::move(*type);
    return row;
  }
  if (probe.has_checkpoint) {
    auto checkpoint = DecodeCheckpointRow(padded_line);
    if (checkpoint && checkpoint->checkpoint) {
      row.kind = Row::Kind::kCheckpoint;
      row.checkpoint = std::move(*checkpoint);
      return row;
    }
  }
  // Reached by a message that names a record's keys without being such a record, for example one
  // with "checkpoint":false. If `m` failed too, the kind keeps its default, kUnreadable.
  if (m) {
    row.kind = Row::Kind::kMessage;
    row.message = std::move(*m);
  }
  return row;
}

std::optional<MessageGist> DecodeMessageGist(std::string_view padded_line) {
  if (auto gist = DecodeGistOnce(padded_line)) return gist;
  return DecodeGistSlow(padded_line);
}

std::optional<std::string> DecodeTitle(std::string_view padded_line) {
  if (auto title = DecodeTitleOnce(padded_line)) return title;
  return DecodeTitleSlow(padded_line);
}

// Fill returns the first when a line outgrows the reader; SessionStore::AppendLine attaches the
// second as the cause when it refuses a record.
const base::Error kErrLineTooLong = base::Error::Sentinel("bufio.Scanner: token too long");
const base::Error kErrRecordTooLarge = base::Error::Sentinel("session record too large");

LogLineReader::LogLineReader(int fd, std::string path, size_t max_line)
    : fd_(fd),
      path_(std::move(path)),
      buf_(new char[kInitialBuffer + kRowPadding]),
      max_line_(std::max(max_line, kInitialBuffer)) {
  std::memset(buf_.get() + cap_, 0, kRowPadding);
}

base::Result<std::optional<std::string_view>> LogLineReader::Next() {
  for (;;) {
    // Fetched anew on each pass, since Fill may have put a larger buffer in place.
    char* base = buf_.get();
    const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_);
    if (nl != nullptr) {
      const size_t pos = static_cast<const char*>(nl) - base;
      std::string_view line(base + start_, pos - start_);
      start_ = pos + 1;
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A blank line comes back as an empty view, which is a value; only the end of the file gives
      // nullopt.
      return line;
    }
    // The next search skips these bytes, so a long line is not rescanned after each read. The
    // count is relative to `start_` and thus stays right when Fill moves the data to the front.
    scanned_ = end_ - start_;
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(base + start_, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (auto st = Fill(); !st) return base::Fail(st.error());
  }
}

base::Status LogLineReader::Fill() {
  if (start_ > 0) {
    // Lines already returned are overwritten here, which is why a view lasts only until the next
    // call. Moving first also means that only the unfinished line counts against the limit below.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == cap_) {
    // The buffer is full and holds no line feed. With a limit of 65536, a line of 65535 bytes and
    // its line feed fits, but 65536 bytes without one fail, even at the end of the file.
    if (cap_ >= max_line_) return std::unexpected(kErrLineTooLong);
    // Doubling stops at the limit itself: with a limit of 100000 the capacity goes from 65536 to
    // 100000, not 131072.
    const size_t grown = std::min(cap_ * 2, max_line_);
    std::unique_ptr<char[]> bigger(new char[grown + kRowPadding]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    std::memset(bigger.get() + grown, 0, kRowPadding);
    buf_ = std::move(bigger);
    cap_ = grown;
  }
  for (;;) {
    // There is room for at least one byte here, because a full buffer was grown or refused above.
    // A request for zero bytes would return 0 and pass for the end of the file. A short read is
    // fine, as Next calls again until it finds a line feed.
    const ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os::PathError("read", path_, errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
    }
    return base::Ok();
  }
}

}  // namespace zedod::cli::localenv
