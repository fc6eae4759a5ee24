// Reading a message's JSON form (UnmarshalJSON), straight into the structs.
//
// simdjson's On-Demand front end indexes the text (UTF-8, strings and
// structure in one SIMD pass) and walks the members; the scalars are decoded
// here with Go's rules, and every span not decoded here (tool input, unknown
// members, values of the wrong type) is checked by base::json::Check, so invalid JSON
// anywhere fails and nesting deeper than base::json::kMaxDepth is refused. A syntax
// error is reported with the text base::json::Check gives for the whole input.
//
// Keys are matched as Go matches struct fields: the field named exactly, else
// the one equal under Unicode simple case folding (K (U+212A) reads as "k",
// ſ (U+017F) as "s"); members are taken in order, so the last match wins. Raw invalid UTF-8 inside
// strings reads as U+FFFD per byte; tool input keeps the bytes as written.
//
// Compiled without the precompiled header; any thread (each thread keeps its
// own parser and buffer).
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_bom.h"
#include "base/json_kind.h"
#include "base/utf8.h"  // DecodeRune
#include "message/json_scalars.h"
#include "message/log_row.h"
#include "message/message.h"

namespace zedod::message {
namespace {

namespace od = simdjson::ondemand;
using base::Error;
using base::Result;

// Nesting of the containers that enclose each kind of value.
constexpr int kInRoot = 1;     // members of the message
constexpr int kInContent = 2;  // block records; members of usage and meta
constexpr int kInBlock = 3;    // members of a block record; trusted events
constexpr int kInEvent = 4;    // members of a trusted event (answers: one deeper)
constexpr int kInAnswer = 6;   // members of a question answer

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsValue(char c) {
  switch (c) {
    case '{':
    case '[':
    case '"':
    case 't':
    case 'f':
    case 'n':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

// The kind of the value that starts with `c` as the record-kind checks name
// it: as the field readers do (base::json::ValueKind), but "boolean".
std::string_view KindName(char c) {
  return c == 't' || c == 'f' ? "boolean" : base::json::ValueKind(c);
}

Error FieldTypeError(char c, std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}",
                      base::json::ValueKind(c), key, want);
}

Error KindError(char c, std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(c), key,
                      want);
}

void Note(std::optional<Error>& first, Error err) {
  if (!first) first = std::move(err);
}

bool IsLiteral(std::string_view token, std::string_view literal) {
  return TrimRight(token) == literal;
}

// The index of the field `key` names among `names`, or -1.
template <std::size_t N>
int Match(std::string_view key, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (FoldEquals(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

enum MessageField { kRole, kContentList, kUsage, kMeta, kUuid, kParentUuid };
constexpr std::array<std::string_view, 6> kMessageNames = {"role", "content", "usage",
                                                           "meta", "uuid",    "parent_uuid"};

constexpr std::array<std::string_view, 4> kUsageNames = {
    "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"};

enum MetaField { kKind, kTurnId, kProvider, kModel, kTrustedEvents };
constexpr std::array<std::string_view, 5> kMetaNames = {"kind", "turn_id", "provider", "model",
                                                        "trusted_user_events"};

enum EventField { kEventKind, kEventToolUseId, kAnswers, kPlanPath, kEventText };
constexpr std::array<std::string_view, 5> kEventNames = {"kind", "tool_use_id", "question_answers",
                                                         "plan_path", "text"};

constexpr std::array<std::string_view, 3> kAnswerNames = {"question", "answer", "notes"};

// The members a block record may carry, in the order of the written form.
enum BlockField {
  kType,
  kText,
  kReminderSource,
  kCache,
  kId,
  kName,
  kInput,
  kToolUseId,
  kResultContent,
  kIsError,
  kThinking,
  kSignature,
  kData,
  kMediaType,
  kBlockFieldCount
};
constexpr std::array<std::string_view, kBlockFieldCount> kBlockNames = {
    "type",        "text",    "reminder_source", "cache",    "id",        "name", "input",
    "tool_use_id", "content", "is_error",        "thinking", "signature", "data", "media_type"};

constexpr uint32_t Bit(BlockField f) { return 1u << f; }

// One block record's members before its type is known.
struct BlockRecord {
  std::array<std::string, kBlockFieldCount> text;  // the string members
  bool cache = false;
  bool is_error = false;
  std::optional<Error> type_error;
  std::vector<std::pair<BlockField, Error>> errors;  // wrong types, in order
};

// What reading one member's value found.
enum class Read { kOk, kWrongType, kBad };

// Each thread's parser and the padded copy of the text it reads.
struct ThreadParser {
  od::parser parser;
  std::string buffer;
  // The blocks of the content list being read, moved into a list of their
  // exact size once all are read.
  std::vector<ContentBlock> blocks;
};

ThreadParser& ThisThread() {
  thread_local ThreadParser state;
  return state;
}

// Above this many bytes the parser's buffers are released after a read.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;

class Decoder {
 public:
  explicit Decoder(std::string_view text) : original_(text) {}

  Result<Message> Run() {
    ThreadParser& t = ThisThread();
    t.buffer.resize(original_.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(t.buffer.data(), original_.data(), original_.size());
    std::memset(t.buffer.data() + original_.size(), 0, simdjson::SIMDJSON_PADDING);
    auto result = Decode(t.parser, t.buffer.data(), t.buffer.size());
    Release(t);
    return result;
  }

  // Reads the text where it lies (the caller's padding follows it) and notes
  // the root's "type" and "checkpoint" keys.
  Result<Message> RunInPlace(bool& row_keys) {
    ThreadParser& t = ThisThread();
    note_row_keys_ = true;
    auto result =
        Decode(t.parser, original_.data(), original_.size() + simdjson::SIMDJSON_PADDING);
    row_keys = row_keys_;
    Release(t);
    return result;
  }

 private:
  static void Release(ThreadParser& t) {
    if (t.blocks.capacity() * sizeof(ContentBlock) > kKeepCapacity) {
      std::vector<ContentBlock>().swap(t.blocks);
    }
    if (t.parser.capacity() > kKeepCapacity) {
      t.parser = od::parser();
      std::string().swap(t.buffer);
    }
  }

  Result<Message> Decode(od::parser& parser, const char* buffer, std::size_t capacity) {
    // simdjson would skip a byte-order mark; no JSON reader here does.
    if (base::json::StartsWithByteOrderMark(original_)) return SyntaxFailure(simdjson::TAPE_ERROR);
    od::document doc;
    SetBuffer(buffer, original_.size());
    auto err = parser.iterate(buffer, original_.size(), capacity).get(doc);
    std::string clean;
    if (err == simdjson::UTF8_ERROR) {
      if (auto syntax = base::json::Check(original_); !syntax) return base::Fail(syntax.error());
      clean = Sanitize();
      const std::size_t n = clean.size();
      clean.resize(n + simdjson::SIMDJSON_PADDING, '\0');
      SetBuffer(clean.data(), n);
      err = parser.iterate(clean.data(), n, clean.size()).get(doc);
    }
    if (err) return SyntaxFailure(err);

    std::string_view token;
    if (auto e = doc.raw_json_token().get(token); e || token.empty()) return SyntaxFailure(e);
    if (token[0] != '{') {
      if (auto syntax = base::json::Check(original_); !syntax) return base::Fail(syntax.error());
      return base::Fail(
          base::Errorf("json: cannot unmarshal {} into a message", KindName(token[0])));
    }
    od::object root;
    if (auto e = doc.get_object().get(root)) return SyntaxFailure(e);
    Message m;
    if (!ReadMessage(root, m)) return SyntaxFailure(simdjson::TAPE_ERROR);
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      return SyntaxFailure(simdjson::TRAILING_CONTENT);
    }
    if (outer_error_) return base::Fail(std::move(*outer_error_));
    if (block_error_) return base::Fail(std::move(*block_error_));
    return m;
  }

  // The error for text that did not read: the syntax error as base::json::Check
  // words it, or what stopped the parser where the two disagree.
  base::Result<Message> SyntaxFailure(simdjson::error_code code) const {
    if (auto syntax = base::json::Check(original_); !syntax) return base::Fail(syntax.error());
    return base::Fail(base::Errorf("json: {}", simdjson::error_message(code)));
  }

  // A copy of the text with each invalid UTF-8 byte replaced by U+FFFD,
  // noting where each replacement starts so raw spans map back.
  std::string Sanitize() {
    std::string out;
    out.reserve(original_.size() + 64);
    std::size_t i = 0;
    while (i < original_.size()) {
      const auto c = static_cast<unsigned char>(original_[i]);
      if (c < 0x80) {
        out += original_[i++];
        continue;
      }
      const auto [rune, width] = base::DecodeRune(original_.substr(i));
      if (rune == base::kRuneError && width == 1) {
        replaced_.push_back(out.size());
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      out.append(original_.substr(i, static_cast<std::size_t>(width)));
      i += static_cast<std::size_t>(width);
    }
    return out;
  }

  // The bytes of the original text under a span of the parsed buffer.
  std::string_view Original(std::string_view span, const char* buffer_start) const {
    if (replaced_.empty()) return span;
    auto offset = [&](std::size_t pos) {
      const auto k = static_cast<std::size_t>(
          std::lower_bound(replaced_.begin(), replaced_.end(), pos) - replaced_.begin());
      return pos - 2 * k;
    };
    const auto start = static_cast<std::size_t>(span.data() - buffer_start);
    const std::size_t begin = offset(start);
    const std::size_t end = offset(start + span.size());
    return original_.substr(begin, end - begin);
  }

  void SetBuffer(const char* start, std::size_t size) {
    buffer_start_ = start;
    buffer_end_ = start + size;
  }

  // Member iteration: calls read(key, value) for each member. False when the
  // text is invalid or `read` returns false.
  template <class F>
  bool EachMember(od::object& object, F&& read) {
    for (auto member : object) {
      od::field field;
      if (std::move(member).get(field)) return false;
      std::string_view key;
      if (!Key(field, key)) return false;
      if (!read(key, field.value())) return false;
    }
    return true;
  }

  // The same with the index of the member's field among `names` (or -1) in
  // place of its key.
  template <std::size_t N, class F>
  bool Members(od::object& object, const std::array<std::string_view, N>& names, F&& read) {
    return EachMember(object, [&](std::string_view key, od::value& value) {
      return read(Match(key, names), value);
    });
  }

  bool Key(od::field& field, std::string_view& key) {
    const char* p = field.key().raw();
    const char* end = buffer_end_;
    const char* q = p;
    while (q < end && *q != '"' && *q != '\\') ++q;
    if (q < end && *q == '"') {
      key = std::string_view(p, static_cast<std::size_t>(q - p));
      return true;
    }
    const char* close = StringEnd(p, end);
    if (close == nullptr ||
        !Unquote(std::string_view(p, static_cast<std::size_t>(close - 1 - p)), key_)) {
      return false;
    }
    key = key_;
    return true;
  }

  // Checks a value this reader does not decode.
  bool Skip(od::value& value, int depth) {
    std::string_view span;
    return Span(value, depth, span);
  }

  // The exact text of a value, checked.
  bool Span(od::value& value, int depth, std::string_view& span) {
    const std::string_view token = value.raw_json_token();
    if (token.empty()) return false;
    if (token[0] == '{') {
      od::object object;
      if (value.get_object().get(object) || object.raw_json().get(span)) return false;
    } else if (token[0] == '[') {
      od::array array;
      if (value.get_array().get(array) || array.raw_json().get(span)) return false;
    } else {
      if (token[0] == '"' && !ConsumeString(value)) return false;
      span = token;
    }
    span = TrimRight(span);
    return base::json::Check(span, static_cast<std::size_t>(depth)).has_value();
  }

  // Moves past a string value. Left to the parser's skipping, a string
  // followed by ':' would be taken for a key and the colon passed over.
  static bool ConsumeString(od::value& value) {
    od::raw_json_string raw;
    return !value.get_raw_json_string().get(raw);
  }

  Read String(od::value& value, std::string& out, int depth) {
    const std::string_view token = value.raw_json_token();
    if (token.empty()) return Read::kBad;
    mismatch_ = token[0];
    if (token[0] == '"') {
      const std::string_view quoted = TrimRight(token);
      if (quoted.size() < 2 || quoted.back() != '"') return Read::kBad;
      return Unquote(quoted.substr(1, quoted.size() - 2), out) && ConsumeString(value) ? Read::kOk
                                                                                       : Read::kBad;
    }
    if (token[0] == 'n') return IsLiteral(token, "null") ? Read::kOk : Read::kBad;
    return Mismatch(value, depth);
  }

  Read Bool(od::value& value, bool& out, int depth) {
    const std::string_view token = value.raw_json_token();
    if (token.empty()) return Read::kBad;
    mismatch_ = token[0];
    if (token[0] == 't' || token[0] == 'f') {
      const bool v = token[0] == 't';
      if (!IsLiteral(token, v ? "true" : "false")) return Read::kBad;
      out = v;
      return Read::kOk;
    }
    if (token[0] == 'n') return IsLiteral(token, "null") ? Read::kOk : Read::kBad;
    return Mismatch(value, depth);
  }

  Read Int(od::value& value, int64_t& out, int depth) {
    const std::string_view token = value.raw_json_token();
    if (token.empty()) return Read::kBad;
    mismatch_ = token[0];
    if (token[0] == '-' || (token[0] >= '0' && token[0] <= '9')) {
      const std::string_view number = TrimRight(token);
      if (!IsNumber(number)) return Read::kBad;
      return NumberAsInt(number, out) ? Read::kOk : Read::kWrongType;
    }
    if (token[0] == 'n') return IsLiteral(token, "null") ? Read::kOk : Read::kBad;
    return Mismatch(value, depth);
  }

  Read Mismatch(od::value& value, int depth) {
    if (!StartsValue(mismatch_)) return Read::kBad;
    return Skip(value, depth) ? Read::kWrongType : Read::kBad;
  }

  // Keeps the first wrong type of a record member in `first`.
  bool Keep(Read read, std::string_view key, std::string_view want, std::optional<Error>& first) {
    if (read == Read::kWrongType) Note(first, FieldTypeError(mismatch_, key, want));
    return read != Read::kBad;
  }

  // The start of a record or list member: whether to read it as a container.
  // Null and values of the wrong kind are handled here.
  enum class Container { kRead, kNull, kDone, kBad };
  Container Open(od::value& value, char want, std::string_view key, int depth,
                 std::optional<Error>& first) {
    const std::string_view token = value.raw_json_token();
    if (token.empty()) return Container::kBad;
    const char c = token[0];
    if (c == want) return Container::kRead;
    if (c == 'n') return IsLiteral(token, "null") ? Container::kNull : Container::kBad;
    if (!StartsValue(c) || !Skip(value, depth)) return Container::kBad;
    Note(first, KindError(c, key, want == '{' ? "object" : "array"));
    return Container::kDone;
  }

  // What a member's reader returns when Open settled the member without
  // reading it (after `on_null` for a null); nothing when it is to be read.
  template <class F>
  static std::optional<bool> Settled(Container c, F&& on_null) {
    switch (c) {
      case Container::kBad:
        return false;
      case Container::kNull:
        on_null();
        return true;
      case Container::kDone:
        return true;
      case Container::kRead:
        break;
    }
    return std::nullopt;
  }

  bool ReadMessage(od::object& root, Message& m) {
    return EachMember(root, [&](std::string_view key, od::value& v) {
      // The keys are matched as a log reader matches them (ignoring case).
      if (note_row_keys_ && (FoldEquals(key, "type") || FoldEquals(key, "checkpoint"))) {
        row_keys_ = true;
      }
      return ReadMessageMember(Match(key, kMessageNames), v, m);
    });
  }

  bool ReadMessageMember(int field, od::value& v, Message& m) {
    {
      switch (field) {
        case kRole:
          return Keep(String(v, m.role, kInRoot), "role", "string", outer_error_);
        case kUuid:
          return Keep(String(v, m.uuid, kInRoot), "uuid", "string", outer_error_);
        case kParentUuid:
          return Keep(String(v, m.parent_uuid, kInRoot), "parent_uuid", "string", outer_error_);
        case kContentList:
          return ReadContent(v, m);
        case kUsage:
          return ReadUsage(v, m);
        case kMeta:
          return ReadMeta(v, m);
        default:
          return Skip(v, kInRoot);
      }
    }
  }

  // Reads an optional record member of the message into `slot`: null resets
  // it, a value of another kind is noted and left, and an object is read
  // member by member into the record (made if absent) with `read`.
  template <class T, class F>
  bool ReadOptionalRecord(od::value& v, std::string_view key, std::optional<T>& slot, F&& read) {
    if (auto done = Settled(Open(v, '{', key, kInRoot, outer_error_), [&] { slot.reset(); })) {
      return *done;
    }
    od::object object;
    if (v.get_object().get(object)) return false;
    if (!slot) slot.emplace();
    return read(object, *slot);
  }

  bool ReadUsage(od::value& v, Message& m) {
    return ReadOptionalRecord(v, "usage", m.usage, [&](od::object& object, TokenUsage& u) {
      int64_t* fields[] = {&u.input_tokens, &u.output_tokens, &u.cache_read_input_tokens,
                           &u.cache_creation_input_tokens};
      return Members(object, kUsageNames, [&](int field, od::value& value) {
        if (field < 0) return Skip(value, kInContent);
        return Keep(Int(value, *fields[field], kInContent), kUsageNames[field], "int64",
                    outer_error_);
      });
    });
  }

  bool ReadMeta(od::value& v, Message& m) {
    return ReadOptionalRecord(v, "meta", m.meta, [&](od::object& object, MessageMeta& meta) {
      return Members(object, kMetaNames, [&](int field, od::value& value) {
        switch (field) {
          case kKind:
            return Keep(String(value, meta.kind, kInContent), "kind", "string", outer_error_);
          case kTurnId:
            return Keep(Int(value, meta.turn_id, kInContent), "turn_id", "int64", outer_error_);
          case kProvider:
            return Keep(String(value, meta.provider, kInContent), "provider", "string",
                        outer_error_);
          case kModel:
            return Keep(String(value, meta.model, kInContent), "model", "string", outer_error_);
          case kTrustedEvents:
            return ReadEvents(value, meta.trusted_user_events);
          default:
            return Skip(value, kInContent);
        }
      });
    });
  }

  // Reads a list of records into `out` (replacing it), each with `read`.
  template <class T, class F>
  bool ReadList(od::value& v, std::string_view key, int depth, std::vector<T>& out, F&& read) {
    if (auto done = Settled(Open(v, '[', key, depth, outer_error_), [&] { out.clear(); })) {
      return *done;
    }
    od::array array;
    if (v.get_array().get(array)) return false;
    std::vector<T> list;
    for (auto element : array) {
      od::value value;
      if (std::move(element).get(value)) return false;
      T& item = list.emplace_back();
      if (auto done = Settled(Open(value, '{', key, depth + 1, outer_error_), [] {})) {
        if (!*done) return false;
        continue;
      }
      od::object object;
      if (value.get_object().get(object) || !read(object, item)) return false;
    }
    out = std::move(list);
    return true;
  }

  bool ReadEvents(od::value& v, std::vector<TrustedUserEvent>& out) {
    return ReadList(
        v, "trusted_user_events", kInContent, out, [&](od::object& object, TrustedUserEvent& e) {
          return Members(object, kEventNames, [&](int field, od::value& value) {
            switch (field) {
              case kEventKind:
                return Keep(String(value, e.kind, kInEvent), "kind", "string", outer_error_);
              case kEventToolUseId:
                return Keep(String(value, e.tool_use_id, kInEvent), "tool_use_id", "string",
                            outer_error_);
              case kPlanPath:
                return Keep(String(value, e.plan_path, kInEvent), "plan_path", "string",
                            outer_error_);
              case kEventText:
                return Keep(String(value, e.text, kInEvent), "text", "string", outer_error_);
              case kAnswers:
                return ReadAnswers(value, e.question_answers);
              default:
                return Skip(value, kInEvent);
            }
          });
        });
  }

  bool ReadAnswers(od::value& v, std::vector<TrustedUserQuestionAnswer>& out) {
    return ReadList(v, "question_answers", kInEvent, out,
                    [&](od::object& object, TrustedUserQuestionAnswer& qa) {
                      std::string* fields[] = {&qa.question, &qa.answer, &qa.notes};
                      return Members(object, kAnswerNames, [&](int field, od::value& value) {
                        if (field < 0) return Skip(value, kInAnswer);
                        return Keep(String(value, *fields[field], kInAnswer), kAnswerNames[field],
                                    "string", outer_error_);
                      });
                    });
  }

  bool ReadContent(od::value& v, Message& m) {
    const auto reset = [&] {
      m.content.clear();
      block_error_.reset();
    };
    if (auto done = Settled(Open(v, '[', "content", kInRoot, outer_error_), reset)) return *done;
    od::array array;
    if (v.get_array().get(array)) return false;
    std::vector<ContentBlock>& blocks = ThisThread().blocks;
    blocks.clear();
    std::optional<Error> first;
    for (auto element : array) {
      od::value value;
      if (std::move(element).get(value) || !ReadBlock(value, blocks, first)) return false;
    }
    m.content.clear();
    m.content.reserve(blocks.size());
    for (ContentBlock& block : blocks) m.content.push_back(std::move(block));
    blocks.clear();
    block_error_ = std::move(first);
    return true;
  }

  bool ReadBlock(od::value& v, std::vector<ContentBlock>& blocks, std::optional<Error>& first) {
    const std::string_view token = v.raw_json_token();
    if (token.empty()) return false;
    if (token[0] == 'n') {
      if (!IsLiteral(token, "null")) return false;
      Note(first, Error("unknown content block type: "));
      return true;
    }
    if (token[0] != '{') {
      if (!StartsValue(token[0]) || !Skip(v, kInContent)) return false;
      Note(first, KindError(token[0], "content", "object"));
      return true;
    }
    od::object object;
    if (v.get_object().get(object)) return false;
    BlockRecord r;
    std::string input;
    bool has_input = false;
    const bool ok = Members(object, kBlockNames, [&](int field, od::value& value) {
      switch (field) {
        case -1:
          return Skip(value, kInBlock);
        case kInput: {
          std::string_view span;
          if (!Span(value, kInBlock, span)) return false;
          input.assign(Original(span, buffer_start_));
          has_input = true;
          return true;
        }
        case kCache:
        case kIsError: {
          const Read read = Bool(value, field == kCache ? r.cache : r.is_error, kInBlock);
          if (read == Read::kWrongType) {
            r.errors.emplace_back(static_cast<BlockField>(field),
                                  FieldTypeError(mismatch_, kBlockNames[field], "bool"));
          }
          return read != Read::kBad;
        }
        default: {
          const Read read = String(value, r.text[field], kInBlock);
          if (read == Read::kWrongType) {
            Error err = FieldTypeError(mismatch_, kBlockNames[field], "string");
            if (field == kType) {
              Note(r.type_error, std::move(err));
            } else {
              r.errors.emplace_back(static_cast<BlockField>(field), std::move(err));
            }
          }
          return read != Read::kBad;
        }
      }
    });
    if (!ok) return false;
    if (first) return true;  // only the first failing block is reported
    if (r.type_error) {
      first = std::move(r.type_error);
      return true;
    }
    auto take = [&](BlockField f) { return std::move(r.text[f]); };
    const std::string& type = r.text[kType];
    uint32_t fields = 0;
    ContentBlock block;
    if (type == "text") {
      fields = Bit(kText) | Bit(kReminderSource) | Bit(kCache);
      block = TextBlock{take(kText), take(kReminderSource), r.cache};
    } else if (type == "image") {
      fields = Bit(kMediaType) | Bit(kData);
      block = ImageBlock{take(kMediaType), take(kData)};
    } else if (type == "command") {
      fields = Bit(kName);
      block = CommandBlock{take(kName)};
    } else if (type == "thinking") {
      fields = Bit(kThinking) | Bit(kSignature);
      block = ThinkingBlock{take(kThinking), take(kSignature)};
    } else if (type == "tool_use") {
      fields = Bit(kId) | Bit(kName) | Bit(kInput) | Bit(kSignature);
      ToolUseBlock b{take(kId), take(kName), {}, take(kSignature)};
      if (has_input) b.input.text = std::move(input);
      block = std::move(b);
    } else if (type == "tool_result") {
      fields = Bit(kToolUseId) | Bit(kResultContent) | Bit(kIsError);
      block = ToolResultBlock{take(kToolUseId), take(kResultContent), r.is_error};
    } else if (type == "redacted_thinking") {
      fields = Bit(kData);
      block = RedactedThinkingBlock{take(kData)};
    } else {
      first = base::Errorf("unknown content block type: {}", type);
      return true;
    }
    for (auto& [field, err] : r.errors) {
      if (fields & Bit(field)) {
        first = std::move(err);
        return true;
      }
    }
    blocks.push_back(std::move(block));
    return true;
  }

  std::string_view original_;
  const char* buffer_start_ = nullptr;
  const char* buffer_end_ = nullptr;
  std::vector<std::size_t> replaced_;  // offsets of U+FFFD written for invalid bytes
  std::string key_;                    // an unescaped key
  char mismatch_ = 0;                  // first byte of the last value read
  std::optional<Error> outer_error_;   // first wrong type outside the blocks
  std::optional<Error> block_error_;   // first failing block of the last "content"
  bool note_row_keys_ = false;         // look out for the keys below
  bool row_keys_ = false;              // the root has a "type" or "checkpoint" key
};

}  // namespace

Result<Message> UnmarshalJSON(std::string_view text) { return Decoder(text).Run(); }

static_assert(simdjson::SIMDJSON_PADDING <= 64, "UnmarshalLogRow promises 64 bytes of padding");

Result<Message> UnmarshalLogRow(std::string_view padded_text, bool& row_keys) {
  row_keys = false;
  return Decoder(padded_text).RunInPlace(row_keys);
}

}  // namespace zedod::message
