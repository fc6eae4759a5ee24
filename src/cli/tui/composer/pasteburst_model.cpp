// Pasted text into a box, the height fit, and the detector's glue to a box.
#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "cli/tui/composer/editor_core.h"
#include "cli/tui/composer/pasteburst.h"
#include "cli/tui/core/images.h"
#include "platform/termui/commands.h"
#include "platform/termui/keys.h"
#include "platform/termui/softwrap.h"

namespace zedod::cli::tui::core {

namespace {

// True for an empty text as well, since all_of holds on no characters, so an empty paste also asks
// for the clipboard's picture.
bool PasteIsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// "\r\n" and then every other "\r" become "\n"; trailing "\n" go.
std::string NormalisePaste(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skipping the "\n" of a "\r\n" pair keeps it one line break: "a\r\n\rb" gives "a\n\nb".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Display lines of `text` wrapped at `width` as the text area wraps it,
// counting stopped once past `cap`.
int PasteDisplayLines(std::string_view text, int width, int cap) {
  width = std::max(1, width);
  int count = 0;
  std::u32string line;
  // i reaches text.size() on purpose, so what follows the last newline is counted too, even when
  // empty. The result may exceed cap; the caller clamps it.
  for (size_t i = 0; i <= text.size() && count <= cap;) {
    if (i == text.size()) {
      count += termui::CountWrapLines(line, width);
      break;
    }
    const base::DecodedRune r = base::DecodeRune(text.substr(i));
    // At least one byte is consumed each round, so a decoded width of 0 cannot stall the loop.
    i += static_cast<size_t>(std::max(1, r.width));
    if (r.rune == U'\n') {
      count += termui::CountWrapLines(line, width);
      line.clear();
    } else {
      line.push_back(r.rune);
    }
  }
  return count;
}

void PasteTypeIn(const PasteTarget& target, std::string_view text) {
  target.textarea->InsertString(text);
  if (target.wrap_width > 0)
    FitTextareaHeight(*target.textarea, target.wrap_width, target.max_lines);
}

}  // namespace

int EditorDisplayLines(std::string_view text, int wrap_width, int max_lines) {
  const int cap = std::max(1, max_lines);
  return std::clamp(PasteDisplayLines(text, wrap_width, cap), 1, cap);
}

void FitTextareaHeight(termui::TextArea& textarea, int wrap_width, int max_lines) {
  const int lines = EditorDisplayLines(textarea.Value(), wrap_width, max_lines);
  if (lines != textarea.Height()) textarea.SetHeight(lines);
  textarea.Update(termui::WindowSizeMsg{});
}

termui::Cmd InsertPastedText(const PasteTarget& target, std::string_view text) {
  // With images off the path is never read: it is typed in like any text.
  if (target.images != nullptr) {
    if (auto img = TryLoadImage(text, target.home)) {
      // The counter moves only when an image loads, so a paste that is no image uses up no number.
      img->index = ++target.images->counter;
      target.images->pending.push_back(std::move(*img));
      return nullptr;
    }
  }
  if (PasteIsBlank(text)) return ReadClipboardImageCmd();
  std::string normal = NormalisePaste(text);
  // Trailing newlines are gone by now, so "a\nb\n" counts as 2 lines. Both limits must hold for
  // direct typing: 250 letters on one line exceed the 200 bytes and become a placeholder.
  const size_t lines = static_cast<size_t>(std::count(normal.begin(), normal.end(), '\n')) + 1;
  if (target.pastes == nullptr || (lines <= static_cast<size_t>(kPasteInlineMaxLines) &&
                                   normal.size() <= kPasteInlineMaxBytes)) {
    PasteTypeIn(target, normal);
  } else {
    PasteTypeIn(target, target.pastes->Add(std::move(normal)));
  }
  return nullptr;
}

termui::Cmd PasteBurstTickCmd(uint64_t* gen) {
  // Raising the number makes ticks armed earlier stale. The new one waits 65 ms, past the 60 ms
  // idle limit, so it finds the text due if no key came in between.
  const uint64_t g = ++*gen;
  return termui::Tick(kPasteBurstTick, [g](std::chrono::steady_clock::time_point) {
    return termui::Msg(PasteBurstFlushMsg{g});
  });
}

namespace {

// Held text out of the detector: a burst as a paste, a single character typed.
termui::Cmd PasteBurstRelease(const PasteTarget& target, const PasteBurst::Flushed& f) {
  if (!f.flushed) return nullptr;
  if (f.burst) return InsertPastedText(target, f.text);
  // A single character bypasses InsertPastedText, where a lone space would count as blank and read
  // the clipboard instead of being typed.
  PasteTypeIn(target, f.text);
  return nullptr;
}

}  // namespace

termui::Cmd FlushPasteBurst(const PasteTarget& target, PasteBurst* burst,
                            std::chrono::steady_clock::time_point now) {
  if (burst == nullptr) return nullptr;
  return PasteBurstRelease(target, burst->FlushIfDue(now));
}

std::pair<termui::Cmd, bool> HandlePasteBurst(const PasteTarget& target, PasteBurst* burst,
                                              uint64_t* gen, const termui::Msg& msg,
                                              std::chrono::steady_clock::time_point now) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (burst == nullptr || key == nullptr || key->paste) return {nullptr, false};
  // Text already due goes out first because OnPlainChar checks no gap: with "a" at 0 ms and "b" at
  // 70 ms, "a" is typed and "b" becomes the new pending character instead of starting a burst.
  termui::Cmd first = PasteBurstRelease(target, burst->FlushIfDue(now));

  if (key->type == termui::KeyType::kEnter && !key->alt) {
    if (burst->AppendNewlineIfActive(now)) {
      return {termui::Batch({first, PasteBurstTickCmd(gen)}), true};
    }
    if (burst->NewlineShouldInsert(now)) {
      PasteTypeIn(target, "\n");
      return {first, true};
    }
    return {first, false};
  }
  // A tab is held only inside a running burst; otherwise it falls through to the release below and
  // is returned as not handled.
  if (key->type == termui::KeyType::kTab && burst->AppendCharIfActive(U'\t', now)) {
    return {termui::Batch({first, PasteBurstTickCmd(gen)}), true};
  }
  const bool plain =
      !key->alt && (key->type == termui::KeyType::kSpace ||
                    (key->type == termui::KeyType::kRunes && key->runes.size() == 1));
  if (plain) {
    burst->OnPlainChar(key->type == termui::KeyType::kSpace ? U' ' : key->runes[0], now);
    return {termui::Batch({first, PasteBurstTickCmd(gen)}), true};
  }
  // Held text must land before this key acts, or a cursor move would put it in the wrong place.
  // The key is then reported as not handled, so the box can still process it.
  termui::Cmd held = PasteBurstRelease(target, burst->FlushBeforeModified(now));
  return {termui::Batch({first, held}), false};
}

}  // namespace zedod::cli::tui::core
