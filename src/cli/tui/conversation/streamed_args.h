// StreamedArgs: the argument text of one tool call as it streams in, piece
// by piece, and what a tool block reads from it for its call line: one
// argument's raw value (as ExtractArgRaw reads it), all arguments as
// "key=value" pairs (ExtractAllArgs) and the questions of an
// AskUserQuestion call (CountQuestions). Each answer equals that function's
// on the whole text so far, but no answer reads the text again: where a
// key's value stands, its unescaped text and the nesting of the JSON are
// carried forward over the bytes that are new, and the text is decoded only
// once it has closed as one object. A call of any size costs its bytes a
// few times, however many pieces and frames it takes.
//
// THREAD-SAFETY: none; the UI thread, like the block that owns it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::cli::tui::conversation {

class StreamedArgs {
 public:
  // Adds the next piece of the text.
  void Append(std::string_view piece) { text_ += piece; }
  // Starts over with `text`.
  void Assign(std::string_view text);
  const std::string& Text() const { return text_; }

  // ExtractArgRaw(Text(), key).
  std::string Arg(std::string_view key);
  // ExtractAllArgs(Text()).
  std::string AllArgs();
  // CountQuestions(Text()).
  int Questions();

 private:
  // How far the reading of incomplete text has come for one key: its first
  // quoted occurrence, then ":", then the opening quote, then the value up
  // to its closing quote.
  struct KeyScan {
    enum class Step { kFind, kColon, kQuote, kValue, kClosed, kNone };
    std::string key;
    std::string quoted;  // "\"key\""
    Step step = Step::kFind;
    size_t pos = 0;        // the next byte to read (past the end after a final backslash)
    size_t start = 0;      // the value's first byte
    size_t unescaped = 0;  // the value's bytes up to here are in `value`
    std::string value;     // unescaped
    std::optional<std::string> decoded;  // ObjectArg, once the text decoded
  };
  // The nesting of the text read so far, enough to tell when it may be one
  // complete object (never before its outer brace closes, never again once
  // anything but white space follows that brace).
  struct Nesting {
    size_t pos = 0;
    size_t depth = 0;
    bool opened = false;
    bool in_string = false;
    bool escaped = false;
    bool closed = false;
    bool never = false;
  };
  // What the text decodes to once it is one closed object; white space
  // after it changes nothing.
  struct Decoded {
    bool object = false;
    std::string all_args;
    int questions = 0;
  };

  KeyScan& ScanFor(std::string_view key);
  void Read(KeyScan& k);
  // Whether the text so far is one closed object, decoding it the first
  // time (and for keys asked for since).
  bool Closed();
  const Decoded* DecodedObject();

  std::string text_;
  std::vector<KeyScan> keys_;
  Nesting nesting_;
  std::optional<Decoded> decoded_;
  size_t questions_from_ = 0;  // "\"question\"" is counted at the starts before this
  int question_marks_ = 0;
};

}  // namespace zedod::cli::tui::conversation
