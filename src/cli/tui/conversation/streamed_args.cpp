/*
 * Answers what a tool block asks about a call's JSON arguments while they stream in, resuming
 * where the last reading stopped. Two readers move over the same text: a scan per key, which looks
 * for that key's string value in incomplete text, and a nesting count, which tells when the text
 * has closed as one object. From then on the parsed object can answer; before that Arg relies on
 * its scan, Questions counts marks and AllArgs is empty. Saved positions are offsets into the
 * text, so it may only grow at its end or be replaced through Assign, which resets them.
 */
#include "cli/tui/conversation/streamed_args.h"

#include <algorithm>

#include "base/json_bom.h"
#include "cli/tui/conversation/helpers.h"

namespace zedod::cli::tui::conversation {

namespace {

constexpr std::string_view kQuestionMark = "\"question\"";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first start of `needle` in `text` that a later piece could still
// complete: every start before it has been looked at.
size_t PendingStart(std::string_view text, std::string_view needle) {
  // With 15 bytes of text and a 10-byte needle this is 6: starts 0 to 5 had all their bytes to
  // compare, while a match at 6 still lacks one.
  return text.size() >= needle.size() ? text.size() - needle.size() + 1 : 0;
}

}  // namespace

// `text` must not be a view of this object's own text, which the reset drops before the copy.
void StreamedArgs::Assign(std::string_view text) {
  *this = StreamedArgs();
  text_ = text;
}

// The returned reference holds only until another key is added, since the vector may then move its
// elements.
StreamedArgs::KeyScan& StreamedArgs::ScanFor(std::string_view key) {
  for (KeyScan& k : keys_) {
    if (k.key == key) return k;
  }
  KeyScan& k = keys_.emplace_back();
  k.key = key;
  k.quoted = "\"" + k.key + "\"";
  return k;
}

void StreamedArgs::Read(KeyScan& k) {
  const std::string_view t = text_;
  for (;;) {
    switch (k.step) {
      case KeyScan::Step::kFind: {
        const size_t at = t.find(k.quoted, k.pos);
        if (at == std::string_view::npos) {
          k.pos = std::max(k.pos, PendingStart(t, k.quoted));
          return;
        }
        k.pos = at + k.quoted.size();
        k.step = KeyScan::Step::kColon;
        break;
      }
      case KeyScan::Step::kColon:
      case KeyScan::Step::kQuote: {
        while (k.pos < t.size() && IsSpace(t[k.pos])) ++k.pos;
        if (k.pos >= t.size()) return;
        const bool colon = k.step == KeyScan::Step::kColon;
        // Only the first quoted occurrence counts. In {"note": "file_path", "file_path": "/x"} it
        // is followed by a comma, so the scan for file_path gives up and the value appears only
        // once the object has closed and is parsed.
        if (t[k.pos] != (colon ? ':' : '"')) {
          k.step = KeyScan::Step::kNone;
          return;
        }
        ++k.pos;
        if (colon) {
          k.step = KeyScan::Step::kQuote;
        } else {
          k.step = KeyScan::Step::kValue;
          k.start = k.unescaped = k.pos;
        }
        break;
      }
      case KeyScan::Step::kValue:
        // A backslash takes the byte after it along, whatever it is.
        while (k.pos < t.size()) {
          k.pos = t.find_first_of("\"\\", k.pos);
          if (k.pos == std::string_view::npos) {
            k.pos = t.size();
          } else if (t[k.pos] == '"') {
            k.step = KeyScan::Step::kClosed;
            return;
          } else {
            // When the backslash is the text's last byte this leaves pos one past the end, so the
            // first byte of the next piece is skipped as its pair.
            k.pos += 2;
          }
        }
        return;
      case KeyScan::Step::kClosed:
      case KeyScan::Step::kNone:
        return;
    }
  }
}

bool StreamedArgs::Closed() {
  Nesting& n = nesting_;
  const std::string_view t = text_;
  while (n.pos < t.size() && !n.never) {
    if (n.in_string) {
      if (n.escaped) {
        n.escaped = false;
        ++n.pos;
        continue;
      }
      const size_t at = t.find_first_of("\"\\", n.pos);
      if (at == std::string_view::npos) {
        n.pos = t.size();
        break;
      }
      if (t[at] == '"') {
        n.in_string = false;
      } else {
        // Kept as state, because the escaped byte may arrive only with the next piece.
        n.escaped = true;
      }
      n.pos = at + 1;
      continue;
    }
    const char c = t[n.pos++];
    if (n.closed || !n.opened) {
      if (IsSpace(c)) continue;
      if (n.closed || c != '{') {
        n.never = true;
      } else {
        n.opened = true;
        n.depth = 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        n.in_string = true;
        break;
      case '{':
      case '[':
        ++n.depth;
        break;
      case '}':
      case ']':
        // Braces and brackets share one count, so {] closes here too; whether the text is valid
        // JSON is left to the parser.
        if (--n.depth == 0) n.closed = true;
        break;
      default:
        break;
    }
  }
  return n.closed && !n.never;
}

const StreamedArgs::Decoded* StreamedArgs::DecodedObject() {
  if (!Closed()) return nullptr;
  const bool keys_missing =
      std::any_of(keys_.begin(), keys_.end(), [](const KeyScan& k) { return !k.decoded; });
  // A key first asked for after the parse has no decoded value yet, so the text is parsed once
  // more for it. A closed text that gave no object is not tried again.
  if (decoded_ && !(decoded_->object && keys_missing)) return &*decoded_;
  const auto parsed = base::json::ParseOrDiscarded(text_);
  Decoded d;
  if (!parsed.is_discarded() && parsed.is_object()) {
    d.object = true;
    d.all_args = ObjectArgs(parsed);
    d.questions = ObjectQuestions(parsed);
    for (KeyScan& k : keys_) {
      if (!k.decoded) k.decoded = ObjectArg(parsed, k.key);
    }
  }
  decoded_ = std::move(d);
  return &*decoded_;
}

std::string StreamedArgs::Arg(std::string_view key) {
  KeyScan& k = ScanFor(key);
  if (!text_.empty() && text_.back() == '}') {
    // DecodedObject adds no keys, so `k` still refers to its element, and it has filled in
    // `decoded` for the keys known so far.
    if (const Decoded* d = DecodedObject(); d != nullptr && d->object) return *k.decoded;
  }
  Read(k);
  if (k.step != KeyScan::Step::kValue && k.step != KeyScan::Step::kClosed) return {};
  const size_t end = std::min(k.pos, text_.size());
  k.unescaped =
      AppendPartialUnescaped(std::string_view(text_).substr(0, end), k.unescaped, k.value);
  // The answer is a copy, so the lone backslash added below never enters the stored value, which
  // the next piece continues.
  std::string out = k.value;
  if (k.unescaped < end) out += '\\';  // its pair is still to come
  return out;
}

std::string StreamedArgs::AllArgs() {
  const Decoded* d = DecodedObject();
  return d != nullptr && d->object ? d->all_args : std::string();
}

int StreamedArgs::Questions() {
  if (const Decoded* d = DecodedObject(); d != nullptr && d->object) return d->questions;
  const std::string_view t = text_;
  for (size_t at = t.find(kQuestionMark, questions_from_); at != std::string_view::npos;
       at = t.find(kQuestionMark, at + 1)) {
    ++question_marks_;
    // Moving on by one byte lets two marks share a quote: "question"question" counts as two.
    questions_from_ = at + 1;
  }
  questions_from_ = std::max(questions_from_, PendingStart(t, kQuestionMark));
  return question_marks_;
}

}  // namespace zedod::cli::tui::conversation
